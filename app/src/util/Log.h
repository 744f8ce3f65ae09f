#pragma once
// The one way this code writes a log line that costs something to build, and the
// ": ENTER" / ": EXIT" trace of an operation.
//
// OSTREL_LOG(log_, log4cpp::Priority::INFO, "Opening interface '" << name << "'")
// OSTREL_DEBUG(log_, "Get: " << path)
// build their text, and so allocate, only when the category writes that priority:
// the receive path logs once per CAN frame and the REST path once per request, and a
// disabled line must cost no more than the check. The category is named twice, so
// pass a plain object, not a call with side effects. A line of fixed text needs
// neither: log_.error("...") costs nothing to build.

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <sstream>
#include <string>

#define OSTREL_LOG(category, priority, stream_expression)           \
  do {                                                              \
    if ((category).isPriorityEnabled(priority)) {                   \
      std::ostringstream ostrel_log_line;                           \
      ostrel_log_line << stream_expression;                         \
      (category).log((priority), ostrel_log_line.str());            \
    }                                                               \
  } while (0)

#define OSTREL_DEBUG(category, stream_expression) \
  OSTREL_LOG(category, log4cpp::Priority::DEBUG, stream_expression)

namespace util {

// Writes "<operation>: ENTER" when made and "<operation>: EXIT" when its scope ends,
// by a return anywhere or by an exception, at debug priority. Whether debug is on is
// asked once, at entry, so a disabled trace costs one check; the EXIT line still passes
// the category's priority when it is written (the server sets the priorities once, at
// start, so an operation traced in is traced out).
//
// A few categories have always written other words ("Send: Enter", "Send: Exit");
// their readers grep for them, so the words can be given.
//
// Threads: lives on the stack of the thread that runs the operation.
class ScopeTrace {
 public:
  ScopeTrace(log4cpp::Category& log, const char* operation) : ScopeTrace(log, operation, "ENTER", "EXIT") {}
  ScopeTrace(log4cpp::Category& log, const char* operation, const char* enter_word, const char* exit_word)
      : log_(log), operation_(operation), exit_word_(exit_word), on_(log.isDebugEnabled()) {
    if (on_) {
      log_.debug(std::string(operation_) + ": " + enter_word);
    }
  }

  ~ScopeTrace() {
    if (on_) {
      // A destructor that runs while an exception unwinds must not throw another.
      try {
        log_.debug(std::string(operation_) + ": " + exit_word_);
      } catch (...) {
      }
    }
  }

  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

 private:
  log4cpp::Category& log_;
  const char* operation_;
  const char* exit_word_;
  const bool on_;
};

}  // namespace util
