#include "util/RepeatSummary.h"

namespace util {

bool RepeatSummary::Take(const std::string& category, int priority, const std::string& message,
                         Clock::time_point now, std::optional<Line>* summary) {
  const bool same = current_ && current_->priority == priority && current_->message == message &&
                    current_->category == category;
  if (same && now - window_start_ < settings_.window) {
    if (shown_ < settings_.shown) {
      ++shown_;
      return true;
    }
    ++held_;
    last_held_ = now;
    return false;
  }
  // Another line, or the same after its window: a new window that it opens.
  *summary = Summary();
  current_ = Line{category, priority, message};
  window_start_ = now;
  shown_ = 1;
  held_ = 0;
  return true;
}

std::optional<RepeatSummary::Line> RepeatSummary::Expire(Clock::time_point now) {
  if (held_ == 0 || now - window_start_ < settings_.window) {
    return std::nullopt;
  }
  return Flush();
}

std::optional<RepeatSummary::Line> RepeatSummary::Flush() {
  std::optional<Line> summary = Summary();
  current_.reset();  // the next occurrence is logged at once, in a window of its own
  held_ = 0;
  return summary;
}

std::optional<RepeatSummary::Line> RepeatSummary::Summary() {
  if (held_ == 0) {
    return std::nullopt;
  }
  // Whole seconds from the window's first line to its last repeat, rounded up.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(last_held_ - window_start_);
  const long long seconds = span.count() <= 0 ? 1 : (span.count() + 999) / 1000;
  Line summary{current_->category, current_->priority,
               "... repeated " + std::to_string(held_) + (held_ == 1 ? " more time within " : " more times within ") + std::to_string(seconds) + " s"};
  held_ = 0;
  return summary;
}

}  // namespace util
