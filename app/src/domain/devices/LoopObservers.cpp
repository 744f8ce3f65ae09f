/*
 * Passes each quick info to the observers in the order they were added, and offers the first
 * history one of them keeps.
 */
#include "domain/devices/LoopObservers.h"

namespace domain {

void LoopObservers::Add(ILoopObserver::Ptr observer) {
  // Nulls are dropped here because the loops below call through the pointers unchecked.
  if (observer) {
    observers_.push_back(std::move(observer));
  }
}

void LoopObservers::OnQuickInfo(const std::string& device_id, const std::string& loop_id,
                                const QuendoQuickInfoMessage& message, bool connected) {
  for (const auto& observer : observers_) {
    observer->OnQuickInfo(device_id, loop_id, message, connected);
  }
}

ILoopHistory::Ptr LoopObservers::History() const {
  for (const auto& observer : observers_) {
    if (ILoopHistory::Ptr history = observer->History()) {
      return history;
    }
  }
  return nullptr;
}

}  // namespace domain
