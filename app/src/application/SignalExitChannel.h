#pragma once
// Carries exit requests from signal handlers to the event loop of the running
// application.
//
// A signal may interrupt any thread while it holds a lock (log4cpp's, the event
// loop's, malloc's), so a handler must not log, allocate or touch the event loop.
// It only writes one byte (the requested exit status) into a pipe; the running
// application watches the read end on its event loop and calls Application::Exit
// on the main thread.

#include "remoteitf/Generic.h"

class SignalExitChannel {
 public:
  // Creates the process-wide pipe. Main thread, once, before the handlers are
  // installed. False (with errno set) when no pipe could be created.
  static bool Open();

  // Main thread: whether an application exists that will read requests. Turning it
  // on first drops requests left over from a previous run, which nobody read.
  static void SetAccepting(bool accepting);

  // Async-signal-safe. Passes the request on when an application accepts it;
  // returns false when none does (the request is dropped).
  static bool Post(generic::ExitStatus status) noexcept;

  // Read end for the event loop of the running application; -1 before Open().
  static int ReadDescriptor() noexcept;
};
