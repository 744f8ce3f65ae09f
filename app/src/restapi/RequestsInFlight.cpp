/*
 * Counts the requests inside; Drain turns later ones away and waits for the rest.
 */
#include "restapi/RequestsInFlight.h"

namespace restapi {

RequestsInFlight::Stay RequestsInFlight::Enter() {
  // Counting before reading the flag keeps Drain from seeing zero while a request slips in.
  inside_.fetch_add(1);
  if (draining_.load()) {
    Leave();
    return Stay();
  }
  return Stay(this);
}

void RequestsInFlight::Leave() {
  if (inside_.fetch_sub(1) == 1 && draining_.load()) {
    // Without the lock, this notify could fall between Drain's check of the count and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    left_.notify_all();
  }
}

bool RequestsInFlight::Drain(std::chrono::milliseconds limit) {
  draining_.store(true);
  std::unique_lock<std::mutex> lock(mutex_);
  return left_.wait_for(lock, limit, [this] { return inside_.load() == 0; });
}

}  // namespace restapi
