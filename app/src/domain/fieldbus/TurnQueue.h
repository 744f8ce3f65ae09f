#pragma once
// Turns at a resource that serves one caller at a time, first come, first served,
// with a bounded wait that a shutdown ends at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace domain {

// Threads: any; mutex_ guards everything below it.
class TurnQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // The caller's turn while it is held; an empty Turn means none was granted.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Release(); }

    explicit operator bool() const { return queue_ != nullptr; }
    void Release();

   private:
    friend class TurnQueue;
    explicit Turn(TurnQueue* queue) : queue_(queue) {}
    TurnQueue* queue_ = nullptr;
  };

  TurnQueue() = default;
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Waits for the caller's turn; empty when the deadline passes first or the queue
  // is (or gets) closed.
  Turn Take(Clock::time_point deadline);
  // Wakes every waiter empty-handed and refuses every later Take. The current
  // holder keeps its turn until it releases it.
  void Close();
  bool Closed();

 private:
  void Give();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<uint64_t> waiting_;  // tickets in arrival order
  uint64_t next_ticket_ = 0;
  bool held_ = false;
  bool closed_ = false;
};

}  // namespace domain
