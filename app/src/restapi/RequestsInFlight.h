#pragma once
// The API requests a worker is inside of, so that a restart lets their answers go out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace restapi {

// A settings change ends the application from inside its own request: the event loop
// stops while the worker still has to write the answer. The web server's stop makes
// every later write fail, so the tear-down first drains: new requests are refused
// (503, the box restarts in a moment) and the ones inside get a bounded time to finish.
//
// Threads: every civetweb worker enters and leaves; the main thread drains. Entering
// and leaving take no lock (every request passes here): inside_ and draining_ are
// sequentially consistent, so a request that enters while the drain starts either sees
// draining_ and leaves at once, or is counted before the drain reads inside_. mutex_
// only pairs the last leaver's notification with the drain's wait.
class RequestsInFlight {
 public:
  // One request's stay; empty (false) when it was refused because of a drain.
  class Stay {
   public:
    Stay() = default;
    Stay(Stay&& other) noexcept : flight_(other.flight_) { other.flight_ = nullptr; }
    Stay& operator=(Stay&&) = delete;
    Stay(const Stay&) = delete;
    Stay& operator=(const Stay&) = delete;
    ~Stay() {
      if (flight_ != nullptr) {
        flight_->Leave();
      }
    }
    explicit operator bool() const { return flight_ != nullptr; }

   private:
    friend class RequestsInFlight;
    explicit Stay(RequestsInFlight* flight) : flight_(flight) {}
    RequestsInFlight* flight_ = nullptr;
  };

  Stay Enter();
  // Refuses every later Enter and waits at most limit for the requests inside to leave;
  // true when none is left.
  bool Drain(std::chrono::milliseconds limit);

 private:
  void Leave();

  std::atomic<unsigned> inside_{0};
  std::atomic<bool> draining_{false};
  std::mutex mutex_;
  std::condition_variable left_;
};

}  // namespace restapi
