#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// How many network changes a sender may apply in a given time. Every applied change
// ends the application (a restart with ifdown/ifup of eth0: for a few seconds neither
// the API nor the bus is served), so a node that repeats set requests, or alternates
// two settings, would keep the box restarting. A service tool needs two changes in a
// row (address, then gateway and mask, each once the box serves again) and perhaps a
// correction: the field bus may apply 3 changes in any 60 s (kBusChanges, kBusWindow);
// under a flood the box then restarts 3 times a minute at most and serves the rest.
// Requests beyond that are ignored; the first one a window gets a warning, so a flood
// writes one line a minute, not one a request.
//
// Threads: any; the mutex guards the record. In the program only the event loop of the
// running application asks, and the restart loop runs one application at a time.
class NetworkChangeLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kBusChanges = 3;
  static constexpr std::chrono::seconds kBusWindow{60};

  enum class Decision {
    kApply,           // below the limit
    kIgnore,          // at the limit, warned already in this window
    kIgnoreAndWarn,   // at the limit, the first request since the last warning's window
  };

  // changes: how many may be applied in any window; now: the clock.
  NetworkChangeLimit(std::size_t changes, Clock::duration window, Now now = &Clock::now);

  // The field bus's limit. One per process, not per application: each applied change
  // restarts the application in the same process, and a new record would let the next
  // change through at once.
  static NetworkChangeLimit& OfTheBus();

  // Whether a change asked for now may be applied.
  Decision Ask();
  // Records a change that was applied (the platform took it and asked for the restart).
  void Applied();

 private:
  const std::size_t changes_;
  const Clock::duration window_;
  const Now now_;

  std::mutex mutex_;
  // Times of the applied changes still within the window, oldest first.
  std::deque<Clock::time_point> applied_;
  bool warned_ = false;
  Clock::time_point warned_at_;
};
