/*
 * Hands out one turn at a time in ticket order. Take queues a ticket and sleeps until it is at the
 * front and the turn is free; Give, reached through Turn::Release, frees the turn and wakes all
 * waiters so that the front one finds itself.
 */
#include "domain/fieldbus/TurnQueue.h"

#include <algorithm>

namespace domain {

TurnQueue::Turn& TurnQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Release();
    queue_ = other.queue_;
    other.queue_ = nullptr;
  }
  return *this;
}

void TurnQueue::Turn::Release() {
  if (queue_ != nullptr) {
    queue_->Give();
    queue_ = nullptr;
  }
}

TurnQueue::Turn TurnQueue::Take(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) {
    return Turn();
  }
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool granted = changed_.wait_until(
      lock, deadline, [&] { return closed_ || (!held_ && waiting_.front() == ticket); });
  // The ticket goes whether or not the turn was granted: left at the front, it would block the
  // callers behind.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (!granted || closed_) {
    // The caller behind may be first in line now.
    changed_.notify_all();
    return Turn();
  }
  held_ = true;
  return Turn(this);
}

void TurnQueue::Give() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

void TurnQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool TurnQueue::Closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace domain
