#pragma once
// Told of every quick info a control loop takes in, at the poll's full rate (every 5 s
// per loop, 508 calls a poll round with 127 devices of 4 loops). The history and the
// loops' fault events are made from it; Graphite keeps its own 30 s pace.
//
// Threads: OnQuickInfo runs on the event loop, from ControlLoop::UpdateQuickInfo after
// the loop's cache lock is released. It must not block and never waits for a disk:
// an observer that writes hands the work to a thread of its own.

#include <memory>
#include <string>

#include "domain/devices/ILoopHistory.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"

namespace domain {

class ILoopObserver {
 public:
  using Ptr = std::shared_ptr<ILoopObserver>;

  virtual ~ILoopObserver() = default;

  // device_id and loop_id as in the resource tree ("5", "0"); connected: the device's
  // state when the values came (a poll answer that arrives after the alive timeout ran
  // out still updates the cache).
  virtual void OnQuickInfo(const std::string& device_id, const std::string& loop_id,
                           const QuendoQuickInfoMessage& message, bool connected) = 0;

  // The history this observer keeps of what it is told, for the devices' "history"
  // nodes and their last-known values; null for an observer that keeps none.
  virtual ILoopHistory::Ptr History() const { return nullptr; }
};

}  // namespace domain
