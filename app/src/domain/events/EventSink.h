#pragma once
// The process's one event sink, reached from wherever something happens without
// passing it through every constructor: Events() is the installed sink, or one that
// drops everything while none is (tests, tools, the set-up before the log opens).
//
// Threads: Install and the installer's destructor run on the main thread during the
// application's set-up and tear-down; Events() on any thread. The installed sink must
// stay alive until its installer is gone: the application releases it after the web
// server and the bus service have stopped calling.

#include <atomic>

#include "domain/events/IEventSink.h"

namespace domain {

IEventSink& Events();

class EventSinkInstall {
 public:
  explicit EventSinkInstall(IEventSink& sink);
  ~EventSinkInstall();
  EventSinkInstall(const EventSinkInstall&) = delete;
  EventSinkInstall& operator=(const EventSinkInstall&) = delete;

 private:
  IEventSink* const previous_;
};

}  // namespace domain
