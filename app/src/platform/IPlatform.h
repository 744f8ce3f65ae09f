#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/IProgramOptions.h"
#include "remoteitf/Generic.h"

namespace platform {

// Everything that touches the board itself: Ethernet and CAN configuration,
// clock, status LEDs and reboot. Other libraries reach the board only here.
//
// Threads: created on the main thread; the settings operations run on web
// server workers and on the event loop, LedSet on the event loop. The
// implementation serialises the operations that write configuration files.
class IPlatform {
 public:
  using Ptr = std::shared_ptr<IPlatform>;
  // Asks the application to end its run with the given status (RESTART after
  // new network or CAN settings were written). Called on the caller's thread.
  using ExitCallback = std::function<void(generic::ExitStatus)>;

  enum StatusLed { RED = 0, GREEN = 1 };

  virtual ~IPlatform() = default;

  // The option store, created on the first call; later calls return the same store.
  virtual IProgramOptions::Ptr GetProgramOptions() = 0;

  // Fills "name", "ip", "subnet_mask", "broadcast", "mode" and, with a default
  // route over the device, "gateway". False (map untouched) when the device has
  // no IPv4 address. The map is not cleared first.
  virtual bool GetEthernetSettings(std::string device, std::map<std::string, std::string>& settings) = 0;

  // Writes the pending CAN configuration and requests a restart. False for 0
  // or when the file cannot be written.
  virtual bool ApplyCanbusSettings(unsigned int bitrate) = 0;

  // Writes the pending eth0 configuration ("dhcp", "static" or "disable",
  // letter case ignored) and requests a restart. False when the type or the
  // static address is invalid or the file cannot be written.
  virtual bool ApplyEthernetSettings(std::string type, std::string ip, std::string subnet, std::string gateway,
                                     std::string broadcast) = 0;

  // Sets the system clock ("YYYY-MM-DD" and/or "HH:MM:SS", either may be
  // empty) and writes it to the hardware clock. False for invalid values or a
  // failed command.
  virtual bool ApplyDateTimeSettings(std::string date, std::string time) = 0;

  // Switches a status LED; failures are ignored.
  virtual void LedSet(StatusLed led, bool on) = 0;

  // Starts the reboot of the box. True when the reboot command ran.
  virtual bool Reboot() = 0;
};

// The platform of the board the server runs on. Activates pending network and
// CAN configuration files first (one that does not come up is replaced by the one
// before it); throws std::system_error when a command of that is killed.
IPlatform::Ptr CreatePlatform(IPlatform::ExitCallback exit_callback);

}  // namespace platform
