#pragma once
// The restart loop of the process: one application at a time, run until it returns
// its exit status; the status decides whether the process ends, a new application
// starts at once, or one second later. Messages go to the standard error stream
// because logging is configured by the application itself.
//
// A template over the application type so that the loop can be exercised with a
// scripted stand-in; the program uses it with Application.

#include <chrono>
#include <iostream>
#include <memory>

#include "application/SignalExitChannel.h"
#include "remoteitf/Generic.h"
#include "util/BoxCounters.h"

// App needs: static std::shared_ptr<App> Create(int, char**), generic::ExitStatus Run(),
// static std::string ExitCodeString(generic::ExitStatus).
// current is the process's handle on the running application; main thread only.
// Returns the status of the last run (GOOD, ERROR_MEMORY or ERROR_CONFIG).
template <typename App>
int RunRestartLoop(int argc, char* argv[], std::shared_ptr<App>& current, std::ostream& err = std::cerr) {
  generic::ExitStatus status = generic::GOOD;
  for (bool first = true;; first = false) {
    if (!first) {
      util::Count(util::Counters().application_restarts);
    }
    err << "main: Creating application..." << std::endl;
    current = App::Create(argc, argv);

    err << "main: Running application..." << std::endl;
    status = current->Run();
    err << "main: return from application run: " << static_cast<int>(status) << " ("
        << App::ExitCodeString(status) << ")" << std::endl;

    // A termination signal ends the loop whatever became of the run: while set-up
    // fails, no event loop ever runs to see it. The statuses that end the process
    // themselves are kept, so that the service manager sees why it ended.
    const bool final_status = status == generic::ERROR_MEMORY || status == generic::ERROR_CONFIG;
    generic::ExitStatus requested;
    if (!final_status && SignalExitChannel::TakeRequest(requested)) {
      status = requested;
    }
    if (status == generic::GOOD) {
      err << "main: Application exit requested." << std::endl;
      break;
    }
    if (status == generic::RESTART) {
      err << "main: Application restart requested..." << std::endl;
      current.reset();  // closes its web server, CAN socket and files before the next run
      continue;
    }
    if (status == generic::ERROR_MEMORY) {
      err << "main: Application exit requested (Memory exceeded)." << std::endl;
      break;
    }
    if (status == generic::ERROR_CONFIG) {
      err << "main: Application exit requested (Configuration file unusable)." << std::endl;
      break;
    }
    err << "main: Restarting application after failure..." << std::endl;
    current.reset();
    if (SignalExitChannel::WaitForRequest(std::chrono::milliseconds(1000)) &&
        SignalExitChannel::TakeRequest(status) && status == generic::GOOD) {
      err << "main: Application exit requested." << std::endl;
      break;
    }
  }
  current.reset();
  return static_cast<int>(status);
}
