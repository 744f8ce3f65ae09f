/*
 * Checks the counting of repeated log lines without a logger or a real clock. Each case is a
 * script of steps with made-up times; Written plays it into a fresh RepeatSummary and collects
 * what would reach the log, which is compared with the expected lines in order. Times are offsets
 * in milliseconds from one fixed start, so windows of seconds pass at once and the results do not
 * depend on the speed of the run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/RepeatSummary.h"

namespace {

using util::RepeatSummary;
using std::chrono::milliseconds;

// Both numbers appear as text in the expected lines, as in "CanBus 600 other", so changing one
// means changing those too.
const int kInfo = 600;
const int kWarn = 400;

// One step of a case: a line logged at a time (ms), or the timer (expire) or a stop
// (flush) at that time.
struct Step {
  enum Kind { kLine, kExpire, kFlush } kind;
  long at_ms;
  std::string message;
  int priority = kInfo;
  std::string category = "CanBus";
};

Step Line(long at_ms, const std::string& message, int priority = kInfo, const std::string& category = "CanBus") {
  return Step{Step::kLine, at_ms, message, priority, category};
}
Step Expire(long at_ms) { return Step{Step::kExpire, at_ms, ""}; }
Step Flush(long at_ms) { return Step{Step::kFlush, at_ms, ""}; }

// What reaches the log: "category priority message" per line, in order.
std::vector<std::string> Written(const std::vector<Step>& steps) {
  // A 10 s window with three lines shown; the step times and the counts in the cases are built
  // around these two values. A new object per call keeps cases from affecting each other.
  RepeatSummary summary(RepeatSummary::Settings{std::chrono::seconds(10), 3});
  const RepeatSummary::Clock::time_point start{};
  std::vector<std::string> out;
  // An empty optional means there was nothing to summarise and adds no line.
  const auto write = [&out](const std::optional<RepeatSummary::Line>& line) {
    if (line) out.push_back(line->category + " " + std::to_string(line->priority) + " " + line->message);
  };
  for (const Step& step : steps) {
    const auto now = start + milliseconds(step.at_ms);
    if (step.kind == Step::kLine) {
      // Take answers whether to show the new line and may fill this with the summary of the run
      // before it. The summary is written first, so it stands directly below the lines it counts.
      std::optional<RepeatSummary::Line> before;
      const bool show = summary.Take(step.category, step.priority, step.message, now, &before);
      write(before);
      if (show) write(RepeatSummary::Line{step.category, step.priority, step.message});
    } else {
      // Only the timer step passes its time on; a flush takes none, so at_ms of a Flush step has
      // no effect.
      write(step.kind == Step::kExpire ? summary.Expire(now) : summary.Flush());
    }
  }
  return out;
}

TEST(RepeatSummaryTest, RepeatsBeyondTheFirstFewAreCountedAndSummarised) {
  const std::string a = "CanBus 600 Unexpected answer";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> written;
  };
  // The expected spans run from the first line of a run to its last repeat, not to the step that
  // ends it: repeats up to 5000 ended by a line at 6000 give "within 5 s". Part seconds are not
  // cut off: 1500 ms reads 2 s, while 3 ms and even 0 ms read 1 s. A repeat at exactly 10000 is
  // already outside a window opened at 0, so the summary comes first and the line is shown again.
  const Case cases[] = {
      {"the first line at once", {Line(0, "Unexpected answer")}, {a}},
      {"the first three shown, the rest held until a stop",
       {Line(0, "Unexpected answer"), Line(1, "Unexpected answer"), Line(2, "Unexpected answer"),
        Line(3, "Unexpected answer"), Line(1500, "Unexpected answer"), Flush(1600)},
       {a, a, a, "CanBus 600 ... repeated 2 more times within 2 s"}},
      {"a different line writes the summary first",
       {Line(0, "Unexpected answer"), Line(1000, "Unexpected answer"), Line(2000, "Unexpected answer"),
        Line(3000, "Unexpected answer"), Line(5000, "Unexpected answer"), Line(6000, "Device 5 is back")},
       {a, a, a, "CanBus 600 ... repeated 2 more times within 5 s", "CanBus 600 Device 5 is back"}},
      {"one held back",
       {Line(0, "Unexpected answer"), Line(0, "Unexpected answer"), Line(0, "Unexpected answer"),
        Line(0, "Unexpected answer"), Line(0, "other")},
       {a, a, a, "CanBus 600 ... repeated 1 more time within 1 s", "CanBus 600 other"}},
      {"nothing held, no summary",
       {Line(0, "Unexpected answer"), Line(1, "Unexpected answer"), Line(2, "Unexpected answer"), Line(3, "other"),
        Flush(4)},
       {a, a, a, "CanBus 600 other"}},
      {"the window ends on the timer, and the next one is shown at once",
       {Line(0, "Unexpected answer"), Line(1, "Unexpected answer"), Line(2, "Unexpected answer"),
        Line(3, "Unexpected answer"), Expire(9999), Expire(10000), Expire(20000), Line(20001, "Unexpected answer")},
       {a, a, a, "CanBus 600 ... repeated 1 more time within 1 s", a}},
      {"the same line after its window opens a new one",
       {Line(0, "Unexpected answer"), Line(1, "Unexpected answer"), Line(2, "Unexpected answer"),
        Line(3, "Unexpected answer"), Line(10000, "Unexpected answer"), Line(10001, "Unexpected answer")},
       {a, a, a, "CanBus 600 ... repeated 1 more time within 1 s", a, a}},
      {"another priority or category is another line",
       {Line(0, "Unexpected answer"), Line(1, "Unexpected answer", kWarn), Line(2, "Unexpected answer"),
        Line(3, "Unexpected answer", kInfo, "Device"), Line(4, "Unexpected answer")},
       {a, "CanBus 400 Unexpected answer", a, "Device 600 Unexpected answer", a}},
      {"the summary has the category and priority of its line",
       {Line(0, "x", kWarn, "Device"), Line(0, "x", kWarn, "Device"), Line(0, "x", kWarn, "Device"),
        Line(0, "x", kWarn, "Device"), Line(1, "y")},
       {"Device 400 x", "Device 400 x", "Device 400 x", "Device 400 ... repeated 1 more time within 1 s",
        "CanBus 600 y"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all of them share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.steps), c.written);
  }
}

}  // namespace
