#pragma once
// Hands each quick info to every observer that asked for it, in the order they were
// added, so that the history and the event log see the same values.
//
// Threads: Add runs during the application's set-up, before the event loop runs;
// OnQuickInfo runs on the event loop afterwards. The list does not change once the
// loop runs, so it needs no lock.

#include <vector>

#include "domain/devices/ILoopObserver.h"

namespace domain {

class LoopObservers : public ILoopObserver {
 public:
  using Ptr = std::shared_ptr<LoopObservers>;

  void Add(ILoopObserver::Ptr observer);

  void OnQuickInfo(const std::string& device_id, const std::string& loop_id, const QuendoQuickInfoMessage& message,
                   bool connected) override;
  // The first observer's history that keeps one.
  ILoopHistory::Ptr History() const override;

 private:
  std::vector<ILoopObserver::Ptr> observers_;
};

}  // namespace domain
