#pragma once
// Which synchronous exchange a response on the field bus answers.

#include <chrono>
#include <cstddef>
#include <deque>

#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

// A device answers its requests in order, but an exchange gives up after its timeout
// while the answer may still be on its way. The matcher remembers such abandoned
// requests for a while, so that a late answer is not taken for the answer of a later
// exchange with the same device. A response is attributed, in this order, to the
// oldest abandoned request with the same object and control loop, to the running
// request with the same object and loop, to the oldest abandoned request of the same
// object on another loop, and only then to the running request of that object on
// another loop (devices may answer on another loop). An answer that would go to an
// abandoned request identical to the running one (same device, id type, identifier
// and loop: a retry) goes to the running request instead: it is exactly the answer
// the retry asks for, whichever of the two requests the device answered. The
// abandoned request stays, so that the device's second answer, should it come, is
// absorbed by it rather than taken by a later exchange.
//
// Not thread-safe: the bus service guards it with its response lock.
class ExchangeMatcher {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Owner { NONE, RUNNING, ABANDONED };

  // Abandoned requests kept at most; the oldest go first.
  static constexpr std::size_t kMaxAbandoned = 64;

  // Starts the running exchange with request (a running one is replaced).
  void Begin(const QuendoFieldBusMessage& request);
  // Ends the running exchange: answered, or its request never went out.
  void End();
  // Ends the running exchange without its answer, which may still come: the
  // request keeps waiting for it until expected_until.
  void Abandon(Clock::time_point expected_until);
  // Whose answer message is; an abandoned request's expectation is used up by it.
  Owner Attribute(const QuendoFieldBusMessage& message, Clock::time_point now);

  bool Running() const { return running_; }
  // Whether any request, running or abandoned, waits for an answer; while none
  // does, Attribute gives NONE.
  bool Expecting() const { return running_ || !abandoned_.empty(); }
  std::size_t Abandoned() const { return abandoned_.size(); }

 private:
  struct Request {
    unsigned char device = 0;
    QuendoFieldBusMessage::IdType id_type = QuendoFieldBusMessage::INVALID;
    unsigned short identifier = 0;
    unsigned char loop = 0;
    Clock::time_point expected_until;
  };

  using Requests = std::deque<Request>;

  static Request Of(const QuendoFieldBusMessage& message);
  static bool SameObject(const Request& a, const Request& b);
  static bool SameRequest(const Request& a, const Request& b);
  // The oldest abandoned request that answer matches; end() when there is none.
  Requests::iterator FindAbandoned(const Request& answer, bool same_loop);

  bool running_ = false;
  Request running_request_;
  Requests abandoned_;  // oldest first
};

}  // namespace domain
