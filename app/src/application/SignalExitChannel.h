#pragma once
// Carries exit requests from signal handlers to the restart loop and to the event
// loop of the running application.
//
// A signal may interrupt any thread while it holds a lock (log4cpp's, the event
// loop's, malloc's), so a handler must not log, allocate or touch the event loop.
// It only records the requested exit status in a lock-free atomic and writes one
// byte into a pipe. The running application watches the read end on its event loop
// and calls Application::Exit on the main thread; the restart loop looks at the
// recorded request after every run and while it pauses, so a request that arrives
// while no event loop runs (a set-up that keeps failing, the pause between two
// runs) still ends the process.

#include <chrono>

#include "remoteitf/Generic.h"

class SignalExitChannel {
 public:
  // Creates the process-wide pipe. Main thread, once, before the handlers are
  // installed. False (with errno set) when no pipe could be created; requests are
  // then still recorded, only the event loop is not woken.
  static bool Open();

  // Async-signal-safe. Records status as the process's exit request (a later
  // request replaces an earlier one) and wakes whoever waits for one.
  static void Post(generic::ExitStatus status) noexcept;

  // Main thread: takes the recorded request, if any, into status; false when there
  // is none.
  static bool TakeRequest(generic::ExitStatus& status) noexcept;

  // Main thread: waits up to timeout for a request; true as soon as one is
  // recorded (also when it was recorded before the call).
  static bool WaitForRequest(std::chrono::milliseconds timeout) noexcept;

  // Read end for the event loop of the running application; -1 before Open().
  static int ReadDescriptor() noexcept;
};
