// The trace of an operation and the guarded log line (util/Log.h), on a category of
// their own.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "util/Log.h"

namespace {

enum class Exit { NORMAL, EARLY_RETURN, EXCEPTION };

// A traced operation that leaves the way it is told; every text of a guarded line it
// builds is counted in built.
void Operation(log4cpp::Category& log, Exit exit, int* built) {
  util::ScopeTrace trace(log, "Operation");
  // The increment sits inside the macro's argument, so built rises just when the guard lets the
  // text be built. With DEBUG on, the three lines number themselves 1, 2, 3; with WARN as the
  // threshold both DEBUG increments are skipped and the warning becomes "noted 1".
  OSTREL_DEBUG(log, "step " << ++*built);
  OSTREL_LOG(log, log4cpp::Priority::WARN, "noted " << ++*built);
  if (exit == Exit::EARLY_RETURN) {
    return;
  }
  if (exit == Exit::EXCEPTION) {
    throw std::runtime_error("failed");
  }
  OSTREL_DEBUG(log, "last step " << ++*built);
}

}  // namespace

TEST(ScopeTrace, TracesOutWhateverWayTheOperationLeaves) {
  using Lines = std::vector<LogCapture::Line>;
  const LogCapture::Line enter{"DEBUG", "Operation: ENTER"};
  const LogCapture::Line exit{"DEBUG", "Operation: EXIT"};
  const LogCapture::Line step{"DEBUG", "step 1"};
  const LogCapture::Line noted{"WARN", "noted 2"};
  struct Case {
    const char* name;
    log4cpp::Priority::Value priority;
    Exit exit;
    Lines logged;
    // How many texts must have been built. The "all off" case expects 0, which a macro that built
    // its text before checking the priority would miss with 3.
    int built;
  } cases[] = {
      {"normal return", log4cpp::Priority::DEBUG, Exit::NORMAL, {enter, step, noted, {"DEBUG", "last step 3"}, exit},
       3},
      {"early return", log4cpp::Priority::DEBUG, Exit::EARLY_RETURN, {enter, step, noted, exit}, 2},
      {"exception", log4cpp::Priority::DEBUG, Exit::EXCEPTION, {enter, step, noted, exit}, 2},
      {"debug off", log4cpp::Priority::WARN, Exit::NORMAL, {{"WARN", "noted 1"}}, 1},
      {"debug off, exception", log4cpp::Priority::WARN, Exit::EXCEPTION, {{"WARN", "noted 1"}}, 1},
      {"all off", log4cpp::Priority::ERROR, Exit::NORMAL, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case gets a capture of its own at the priority it asks
    // for.
    LogCapture log("ScopeTraceTest", c.priority);
    int built = 0;
    // EXPECT_THROW catches the exception, so the stack is unwound and the trace destroyed before
    // the lines are compared below. That is why EXIT is expected in this case too.
    if (c.exit == Exit::EXCEPTION) {
      EXPECT_THROW(Operation(log4cpp::Category::getInstance("ScopeTraceTest"), c.exit, &built), std::runtime_error);
    } else {
      Operation(log4cpp::Category::getInstance("ScopeTraceTest"), c.exit, &built);
    }
    EXPECT_EQ(log.Lines(), c.logged);
    EXPECT_EQ(built, c.built);
  }
}

TEST(ScopeTrace, WritesTheWordsItIsGiven) {
  LogCapture log("ScopeTraceTest", log4cpp::Priority::DEBUG);
  { const util::ScopeTrace trace(log4cpp::Category::getInstance("ScopeTraceTest"), "Send", "Enter", "Exit"); }
  // The braces around the trace end its life before this line; without them the exit text would
  // not be written yet.
  EXPECT_EQ(log.Lines(), (std::vector<LogCapture::Line>{{"DEBUG", "Send: Enter"}, {"DEBUG", "Send: Exit"}}));
}
