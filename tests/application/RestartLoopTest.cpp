/*
 * Drives RunRestartLoop with a scripted application in place of the real one and checks its
 * messages, its exit code and how long each application lives. The loop creates the applications
 * itself, so the test steers and observes them through static members: a queue of statuses,
 * counters and two hooks. The hooks post a termination through SignalExitChannel, during a run or
 * when an application is released. The channel is opened once and shared by the cases, so each
 * case has to leave it drained for the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/Application.h"
#include "application/RestartLoop.h"
#include "application/SignalExitChannel.h"

namespace {

// Stands in for Application: each run returns the next scripted status.
class ScriptedApp {
 public:
  // Must hold one status for each run the loop makes: Run() takes the front without looking
  // whether there is one.
  static std::deque<generic::ExitStatus> script;
  static int created;
  static int alive;
  static int alive_at_creation;  // the most applications that existed when one was created
  static std::function<void()> during_run;  // called inside every Run()
  static std::function<void()> on_release;  // called when an application goes

  static std::shared_ptr<ScriptedApp> Create(int, char**) {
    // Taken before the new object exists, so 0 means that the previous application was already
    // gone. One still held by the loop would make it 1.
    alive_at_creation = std::max(alive_at_creation, alive);
    ++created;
    return std::make_shared<ScriptedApp>();
  }
  // Uses the real application's texts, so the expected messages show what it returns, such as the
  // empty text in "4 ()" for ERROR_MEMORY.
  static std::string ExitCodeString(generic::ExitStatus status) { return Application::ExitCodeString(status); }

  ScriptedApp() { ++alive; }
  ~ScriptedApp() {
    // Counted down before the hook runs, so the hook sees this application as gone already.
    --alive;
    if (on_release) on_release();
  }

  generic::ExitStatus Run() {
    // The hook comes before the status is returned, so a termination it posts is already pending
    // when the loop decides what to do with that status.
    if (during_run) during_run();
    const generic::ExitStatus status = script.front();
    script.pop_front();
    return status;
  }
};

std::deque<generic::ExitStatus> ScriptedApp::script;
int ScriptedApp::created = 0;
int ScriptedApp::alive = 0;
int ScriptedApp::alive_at_creation = 0;
std::function<void()> ScriptedApp::during_run;
std::function<void()> ScriptedApp::on_release;

// A newline at the end of the text adds no empty entry: "a\nb\n" gives two lines. Empty lines in
// between are kept and would fail the comparison.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

const std::string kCreate = "main: Creating application...";
const std::string kRun = "main: Running application...";
const std::string kExit = "main: Application exit requested.";
const std::string kRetry = "main: Restarting application after failure...";

// The length of the script is also the expected number of applications: RESTART, GOOD means that
// two are created.
struct LoopCase {
  const char* name;
  std::deque<generic::ExitStatus> script;
  int exit_code;
  std::vector<std::string> messages;
  // Where a termination signal arrives: inside a run, or as the run's application goes.
  std::function<void()> during_run = nullptr;
  // A hook that is null is skipped, so a case sets only the moment it needs.
  std::function<void()> on_release = nullptr;
};

// A termination signal posts GOOD. While set-up keeps failing no event loop runs to
// see it, so the loop itself must end on it, during a run or in the pause.
void PostTermination() { SignalExitChannel::Post(generic::GOOD); }
// From another thread while the loop waits in its pause, as a signal arrives.
void PostTerminationSoon() {
  // Detached because the hook runs in the application's destructor and must return at once.
  // Joining here would post before the pause begins. The case relies on the pause being longer
  // than these 50 ms; otherwise the loop would start another run with an empty script.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SignalExitChannel::Post(generic::GOOD);
  }).detach();
}

TEST(RestartLoopTest, ReactsToEachStatusWithItsMessagesAndExitCode) {
  const std::vector<LoopCase> cases = {
      {"good ends the process",
       {generic::GOOD},
       0,
       {kCreate, kRun, "main: return from application run: 0 (GOOD)", "main: Application exit requested."}},
      {"memory exceeded ends the process with 4",
       {generic::ERROR_MEMORY},
       4,
       {kCreate, kRun, "main: return from application run: 4 ()",
        "main: Application exit requested (Memory exceeded)."}},
      {"restart creates a new application",
       {generic::RESTART, generic::GOOD},
       0,
       {kCreate, kRun, "main: return from application run: 1 (RESTART)", "main: Application restart requested...",
        kCreate, kRun, "main: return from application run: 0 (GOOD)", "main: Application exit requested."}},
      {"failures restart after a pause",
       {generic::ERROR_SETUP, generic::ERROR_RUN, generic::ERROR_USER, generic::GOOD},
       0,
       {kCreate, kRun, "main: return from application run: 2 (ERROR_SETUP)",
        "main: Restarting application after failure...", kCreate, kRun,
        "main: return from application run: 3 (ERROR_RUN)", "main: Restarting application after failure...",
        kCreate, kRun, "main: return from application run: 5 (ERROR_USER)",
        "main: Restarting application after failure...", kCreate, kRun,
        "main: return from application run: 0 (GOOD)", "main: Application exit requested."}},
      {"termination during a failing set-up ends the process",
       {generic::ERROR_SETUP},
       0,
       {kCreate, kRun, "main: return from application run: 2 (ERROR_SETUP)", kExit},
       PostTermination},
      {"termination during a run that asked for a restart ends the process",
       {generic::RESTART},
       0,
       {kCreate, kRun, "main: return from application run: 1 (RESTART)", kExit},
       PostTermination},
      {"termination before the pause ends the process",
       {generic::ERROR_RUN},
       0,
       {kCreate, kRun, "main: return from application run: 3 (ERROR_RUN)", kRetry, kExit},
       nullptr,
       PostTermination},
      {"termination in the pause ends the process",
       {generic::ERROR_SETUP},
       0,
       {kCreate, kRun, "main: return from application run: 2 (ERROR_SETUP)", kRetry, kExit},
       nullptr,
       PostTerminationSoon},
      {"memory exceeded keeps its status despite a termination",
       {generic::ERROR_MEMORY},
       4,
       {kCreate, kRun, "main: return from application run: 4 ()",
        "main: Application exit requested (Memory exceeded)."},
       PostTermination},
      // Retrying cannot mend the file; the service manager shows the unit failed with 6.
      {"an unusable configuration ends the process with 6, also despite a termination",
       {generic::ERROR_CONFIG},
       6,
       {kCreate, kRun, "main: return from application run: 6 (ERROR_CONFIG)",
        "main: Application exit requested (Configuration file unusable)."},
       PostTermination},
  };

  // Opened before the first case, since the hooks post into the channel while the loop runs.
  ASSERT_TRUE(SignalExitChannel::Open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedApp::during_run = c.during_run;
    ScriptedApp::on_release = c.on_release;
    // A copy, as the runs use it up while c.script.size() is still needed for the count below.
    ScriptedApp::script = c.script;
    ScriptedApp::created = 0;
    ScriptedApp::alive_at_creation = 0;
    // The loop is handed this pointer by reference and must have let go of the application in it
    // by the time it returns.
    std::shared_ptr<ScriptedApp> current;
    std::ostringstream err;
    char program[] = "ostrelserver";
    char* argv[] = {program, nullptr};

    const int code = RunRestartLoop(1, argv, current, err);

    EXPECT_EQ(code, c.exit_code);
    EXPECT_EQ(Lines(err.str()), c.messages);
    // A status left over would mean that the loop ended too early. Together with the count below,
    // this shows one application for each status.
    EXPECT_TRUE(ScriptedApp::script.empty());
    EXPECT_EQ(ScriptedApp::created, static_cast<int>(c.script.size()));
    // Each application is released before the next one opens its ports and files.
    EXPECT_EQ(ScriptedApp::alive_at_creation, 0);
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(ScriptedApp::alive, 0);
    // A termination still pending would end the next case after its first run. The result is not
    // checked, because a request is not left behind by every case.
    generic::ExitStatus left;
    SignalExitChannel::TakeRequest(left);  // the memory case leaves its request behind
  }
  // The hooks are static and outlast this test, so they are cleared for whatever uses ScriptedApp
  // next.
  ScriptedApp::during_run = nullptr;
  ScriptedApp::on_release = nullptr;
}

}  // namespace
