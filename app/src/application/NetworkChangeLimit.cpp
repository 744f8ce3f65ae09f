#include "application/NetworkChangeLimit.h"

#include <utility>

NetworkChangeLimit::NetworkChangeLimit(std::size_t changes, Clock::duration window, Now now)
    : changes_(changes), window_(window), now_(std::move(now)) {}

NetworkChangeLimit& NetworkChangeLimit::OfTheBus() {
  static NetworkChangeLimit limit(kBusChanges, kBusWindow);
  return limit;
}

NetworkChangeLimit::Decision NetworkChangeLimit::Ask() {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  while (!applied_.empty() && now - applied_.front() >= window_) {
    applied_.pop_front();
  }
  if (applied_.size() < changes_) {
    return Decision::kApply;
  }
  if (warned_ && now - warned_at_ < window_) {
    return Decision::kIgnore;
  }
  warned_ = true;
  warned_at_ = now;
  return Decision::kIgnoreAndWarn;
}

void NetworkChangeLimit::Applied() {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  applied_.push_back(now);
  if (applied_.size() > changes_) {
    applied_.pop_front();
  }
  // The next time the limit is reached starts a new warning.
  warned_ = false;
}
