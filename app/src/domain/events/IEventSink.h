#pragma once
// What the rest of the server tells the event log. Every wing may include this
// header; the events wing includes no other one, so the calls point into it only.
//
// Threads: any (event loop, web workers, the bus service's reader). Every call returns
// without waiting for a disk: the log writes on a thread of its own. DeviceFrame runs
// for every frame of a device and costs one relaxed atomic increment.

#include <string>

namespace domain {

class IEventSink {
 public:
  virtual ~IEventSink() = default;

  virtual void DeviceFrame() = 0;
  virtual void DeviceDiscovered(const std::string& device) = 0;
  virtual void DevicesSaved(const std::string& user) = 0;
  virtual void DeviceLost(const std::string& device, unsigned timeout_seconds) = 0;
  virtual void DeviceBack(const std::string& device) = 0;
  virtual void LoopFault(const std::string& device, const std::string& cloop, const std::string& flag,
                         bool raised) = 0;
  virtual void ErrorStored(const std::string& device, unsigned text_id) = 0;
  virtual void ErrorStateReset(const std::string& device, const std::string& user) = 0;
  virtual void ErrorListCleared(const std::string& device, const std::string& user) = 0;
  // what: a sentence of what changed ("eth0: address=10.0.0.5, netmask=255.255.255.0").
  virtual void SettingsChanged(const std::string& what, const std::string& user) = 0;
  virtual void GraphiteLost(const std::string& why) = 0;
  virtual void GraphiteBack(const std::string& where) = 0;
};

}  // namespace domain
