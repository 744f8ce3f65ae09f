#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "domain/devices/ILogClient.h"
#include "domain/devices/ILoopObserver.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "remoteitf/Resource.h"

namespace domain {

// One control loop of a device: caches the loop's latest quick info for GET and
// send_message, and forwards the values of a connected device to the log client at
// most every 30 seconds.
//
// Graphite files a value under its time stamp (the box's local time at reception), so
// the 30 seconds are counted between the stamps: that keeps the stored points apart
// also across a change of the clock. Only a clock set back would hold the values off
// until the stamps had caught up with the last one sent (an hour for an hour); once
// the stamps went back, steady time decides, and the values go out 30 seconds of it
// after the last ones. (A step back shorter than the interval delays them by its
// length at most.)
//
// Threads: UpdateQuickInfo runs on the event loop; Get and GetData run on web-server
// worker threads and copy the cache under the cache mutex. Get renders outside it;
// AppendListElement (the device list, on workers) renders under it, see there.
// Every update is counted in ListChanges once made.
class ControlLoop : public remoteitf::Resource, public boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<ControlLoop>;

  // Steady time for the loop's interval; empty: the steady clock (tests step one by hand).
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  ControlLoop(std::string loop_id, std::string device_id, ILogClient::Ptr log_client, SteadyNow steady_now = {},
              ILoopObserver::Ptr observer = nullptr);
  ~ControlLoop() override = default;

  static Ptr Create(std::string loop_id, std::string device_id, ILogClient::Ptr log_client,
                    SteadyNow steady_now = {}, ILoopObserver::Ptr observer = nullptr);

  void UpdateQuickInfo(const QuendoQuickInfoMessage& message, bool connected);
  // Takes stored values as the cache (the last-known values after a restart): the
  // observer is not told and nothing goes to the log client. Before the event loop runs.
  void Seed(const QuendoQuickInfoMessage& message);
  QuendoQuickInfoMessage GetData();
  // The cached record and its arrival time (not-a-date-time before the first one),
  // without a copy of the message; holds the cache mutex only for the copy.
  void GetQuickInfo(QuendoQuickInfoMessage::QuickInfo& record, boost::posix_time::ptime& stamp) const;
  static bool TempWithinLimits(float temperature);

  void Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;
  // "history": the loop's history node when the observer keeps a history. Made per
  // request and never a listed child, so that the loop's answers stay as they are.
  remoteitf::IResource::Ptr GetChildByID(std::string id) override;

  // Appends the loop's element of the device list's "cloops" array,
  // {"id":"N","payload":"HEX","timestamp":"..."}, rendered once per update and kept.
  void AppendListElement(std::string& out);

 private:
  ILogClient::Ptr log_client_;
  const ILoopObserver::Ptr observer_;  // may be null
  // The answer of Get for the cached values, rendered by the first Get after they
  // changed: values change once per polling pass, readers may ask far more often.
  std::string Answer();

  mutable std::mutex cache_mutex_;  // guards quick_info_cache_, answer_, list_element_ and changes_
  QuendoQuickInfoMessage quick_info_cache_;
  std::string answer_;              // empty until rendered for the current values
  std::string list_element_;        // the same for AppendListElement
  const std::string list_id_;       // the element's "id": the loop's number in decimal
  std::uint64_t changes_ = 0;       // counts updates of quick_info_cache_
  // When the values last went out, by their stamp and by steady time; event loop only.
  boost::posix_time::ptime last_send_time_;
  boost::posix_time::ptime next_send_time_;  // last_send_time_ + the interval
  std::chrono::steady_clock::time_point last_send_steady_;
  const SteadyNow steady_now_;
  std::string device_id_;
};

}  // namespace domain
