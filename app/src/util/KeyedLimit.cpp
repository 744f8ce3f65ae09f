#include "util/KeyedLimit.h"

#include <utility>

namespace util {

KeyedLimit::Slot::Slot(KeyedLimit& limit, std::string key) : key_(std::move(key)) {
  if (limit.TryTake(key_)) {
    limit_ = &limit;
  }
}

KeyedLimit::Slot::Slot(Slot&& other) noexcept : limit_(other.limit_), key_(std::move(other.key_)) {
  other.limit_ = nullptr;
}

KeyedLimit::Slot::~Slot() {
  if (limit_ != nullptr) {
    limit_->Give(key_);
  }
}

bool KeyedLimit::TryTake(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t& held = held_[key];
  if (limit_ != 0 && held >= limit_) {
    return false;
  }
  ++held;
  return true;
}

void KeyedLimit::Give(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = held_.find(key);
  if (found == held_.end()) {
    return;
  }
  if (--found->second == 0) {
    held_.erase(found);
  }
}

std::size_t KeyedLimit::Held(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = held_.find(key);
  return found == held_.end() ? 0 : found->second;
}

}  // namespace util
