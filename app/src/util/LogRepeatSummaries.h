#pragma once
// Summarises repeated log lines (see RepeatSummary.h) in front of the log4cpp
// appenders that the log configuration names, so that every category benefits:
//
//   ostrel.repeats.appenders=console, file
//   ostrel.repeats.window_seconds=10
//   ostrel.repeats.shown=3
//
// log4cpp's PropertyConfigurator builds only its own appender and layout classes, so
// the summary is a log4cpp::Filter, the one hook every appender has: it lets a line
// through, holds it back, or first writes the summary of the repeats before it
// through the same appender (with the line's category and priority, so the layout
// and the thresholds treat it as the line). A timer thread ends the windows of lines
// that stopped coming, once a second.
//
// Threads: any thread that logs runs a filter; the timer thread expires windows.
// Lock order: the registry's lock, then a filter's. A filter writes to its appender
// under its own lock: the summary must come out before the line that ended its
// window, and a write is one write(2) of one line.

#include <cstddef>
#include <string>

namespace util {

class LogRepeatSummaries {
 public:
  // Adds a filter to each appender that the log4cpp configuration file at path names
  // (after log4cpp::PropertyConfigurator has read it) and starts the timer; returns
  // the number of appenders. Nothing happens without ostrel.repeats.appenders.
  static std::size_t Install(const std::string& path);
  // Writes what the filters hold back, takes them off their appenders and stops the
  // timer. Before log4cpp's appenders are deleted (Category::shutdownForced); the end
  // of the process does it by itself.
  static void Remove();
};

}  // namespace util
