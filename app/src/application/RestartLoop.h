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
#include <thread>

#include "application/SignalExitChannel.h"
#include "remoteitf/Generic.h"

// App needs: static std::shared_ptr<App> Create(int, char**), generic::ExitStatus Run(),
// static std::string ExitCodeString(generic::ExitStatus).
// current is the process's handle on the running application; main thread only.
// Returns the status of the last run (GOOD or ERROR_MEMORY).
template <typename App>
int RunRestartLoop(int argc, char* argv[], std::shared_ptr<App>& current, std::ostream& err = std::cerr) {
  generic::ExitStatus status = generic::GOOD;
  for (;;) {
    err << "main: Creating application..." << std::endl;
    current = App::Create(argc, argv);
    SignalExitChannel::SetAccepting(true);

    err << "main: Running application..." << std::endl;
    status = current->Run();
    SignalExitChannel::SetAccepting(false);
    err << "main: return from application run: " << static_cast<int>(status) << " ("
        << App::ExitCodeString(status) << ")" << std::endl;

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
    err << "main: Restarting application after failure..." << std::endl;
    current.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(1000000));
  }
  current.reset();
  return static_cast<int>(status);
}
