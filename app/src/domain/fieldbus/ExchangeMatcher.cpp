/*
 * Decides which waiting request a response belongs to by comparing fields copied out of the
 * messages. Begin fills the single running slot, End clears it, and Abandon moves its content to
 * the back of a queue, which therefore runs from the oldest to the newest. Attribute drops expired
 * entries and then searches queue and slot. It uses up a matched abandoned entry but leaves the
 * running slot set, so the caller still has to call End after RUNNING.
 */
#include "domain/fieldbus/ExchangeMatcher.h"

#include <algorithm>

namespace domain {

void ExchangeMatcher::Begin(const QuendoFieldBusMessage& request) {
  running_ = true;
  running_request_ = Of(request);
}

void ExchangeMatcher::End() { running_ = false; }

void ExchangeMatcher::Abandon(Clock::time_point expected_until) {
  if (!running_) {
    return;
  }
  running_ = false;
  running_request_.expected_until = expected_until;
  abandoned_.push_back(running_request_);
  while (abandoned_.size() > kMaxAbandoned) {
    abandoned_.pop_front();
  }
}

ExchangeMatcher::Owner ExchangeMatcher::Attribute(const QuendoFieldBusMessage& message, Clock::time_point now) {
  if (message.GetDirection() != QuendoFieldBusMessage::RESPONSE) {
    return Owner::NONE;
  }
  // Expiry comes before the search, so an entry whose expected_until equals now no longer claims
  // an answer. Each entry brings its own deadline and the queue is not sorted by it, hence the
  // scan of the whole queue.
  abandoned_.erase(std::remove_if(abandoned_.begin(), abandoned_.end(),
                                  [now](const Request& r) { return r.expected_until <= now; }),
                   abandoned_.end());
  const Request answer = Of(message);
  const bool for_running = running_ && SameObject(running_request_, answer);
  auto abandoned = FindAbandoned(answer, true);
  if (abandoned == abandoned_.end()) {
    if (for_running && running_request_.loop == answer.loop) {
      return Owner::RUNNING;
    }
    // With loop 1 running and loop 2 abandoned for one object, an answer on loop 1 is RUNNING, but
    // one on loop 3 gets here and goes to the abandoned request.
    abandoned = FindAbandoned(answer, false);
  }
  if (abandoned == abandoned_.end()) {
    return for_running ? Owner::RUNNING : Owner::NONE;
  }
  // A retry takes the late answer of the request it repeats; the abandoned request
  // stays to absorb the device's second answer.
  if (for_running && SameRequest(*abandoned, running_request_)) {
    return Owner::RUNNING;
  }
  abandoned_.erase(abandoned);
  return Owner::ABANDONED;
}

ExchangeMatcher::Request ExchangeMatcher::Of(const QuendoFieldBusMessage& message) {
  Request request;
  request.device = message.GetDeviceID();
  request.id_type = message.GetIDType();
  request.identifier = message.GetIdentifier();
  request.loop = message.GetControlLoop();
  return request;
}

bool ExchangeMatcher::SameObject(const Request& a, const Request& b) {
  return a.device == b.device && a.id_type == b.id_type && a.identifier == b.identifier;
}

bool ExchangeMatcher::SameRequest(const Request& a, const Request& b) {
  return SameObject(a, b) && a.loop == b.loop;
}

ExchangeMatcher::Requests::iterator ExchangeMatcher::FindAbandoned(const Request& answer, bool same_loop) {
  return std::find_if(abandoned_.begin(), abandoned_.end(), [&](const Request& r) {
    return SameObject(r, answer) && (!same_loop || r.loop == answer.loop);
  });
}

}  // namespace domain
