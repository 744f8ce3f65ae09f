#pragma once
// Holds back a log line that repeats within a time window and stands a summary in
// for the repeats, so that a fault that makes the same line come thousands of times
// a second (a device answering garbage, a client retrying) cannot rotate the log
// files in seconds and erase what came before it.
//
// The first `shown` occurrences of a line in a window are logged as they come, so
// every line that anyone waits for appears at once and its first few copies stay
// countable; the ones after them are counted. The count is logged as one line
// ("... repeated 57 more times within 10 s") when the window ends, or before
// another line, whichever comes first; the next occurrence opens a new window. A
// line is the same when its category, priority and text are.
//
// A storm of one line thus costs `shown` + 1 lines per window: with 3 and 10 s, the
// 5 x 1 MiB of log files hold about a week of it instead of 35 s.
//
// Threads: none of its own; one caller at a time (LogRepeatSummaries holds the lock).

#include <chrono>
#include <optional>
#include <string>

namespace util {

class RepeatSummary {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    Clock::duration window = std::chrono::seconds(10);
    unsigned shown = 3;
  };

  struct Line {
    std::string category;
    int priority = 0;
    std::string message;

  };

  explicit RepeatSummary(const Settings& settings) : settings_(settings) {}

  // A line about to be logged at now: true when it is to be logged. *summary is set
  // when a summary of earlier repeats is to be logged first. The line is copied only
  // when it opens a window.
  bool Take(const std::string& category, int priority, const std::string& message, Clock::time_point now,
            std::optional<Line>* summary);
  // The summary of the repeats held back, once their window has ended at now.
  std::optional<Line> Expire(Clock::time_point now);
  // The summary of the repeats held back, whatever the time (before a stop).
  std::optional<Line> Flush();

 private:
  std::optional<Line> Summary();

  const Settings settings_;
  std::optional<Line> current_;  // the line of the open window
  Clock::time_point window_start_;
  Clock::time_point last_held_;
  unsigned shown_ = 0;
  unsigned long long held_ = 0;
};

}  // namespace util
