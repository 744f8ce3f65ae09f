/*
 * Holds one process-wide pointer to the current sink, which starts at an object that ignores its
 * calls, so Events() has a target before the first install and callers need no null check.
 */
#include "domain/events/EventSink.h"

namespace domain {

namespace {

class DroppingSink : public IEventSink {
 public:
  void DeviceFrame() override {}
  void DeviceDiscovered(const std::string&) override {}
  void DevicesSaved(const std::string&) override {}
  void DeviceLost(const std::string&, unsigned) override {}
  void DeviceBack(const std::string&) override {}
  void LoopFault(const std::string&, const std::string&, const std::string&, bool) override {}
  void ErrorStored(const std::string&, unsigned) override {}
  void ErrorStateReset(const std::string&, const std::string&) override {}
  void ErrorListCleared(const std::string&, const std::string&) override {}
  void SettingsChanged(const std::string&, const std::string&) override {}
  void GraphiteLost(const std::string&) override {}
  void GraphiteBack(const std::string&) override {}
};

DroppingSink gDropping;
std::atomic<IEventSink*> gInstalled{&gDropping};

}  // namespace

IEventSink& Events() { return *gInstalled.load(std::memory_order_acquire); }

// The release half pairs with the acquire in Events(): a thread that gets the new pointer also
// sees the sink as constructed.
EventSinkInstall::EventSinkInstall(IEventSink& sink)
    : previous_(gInstalled.exchange(&sink, std::memory_order_acq_rel)) {}

// Puts back what was there before, so nested installers must go in reverse order of their making.
EventSinkInstall::~EventSinkInstall() { gInstalled.store(previous_, std::memory_order_release); }

}  // namespace domain
