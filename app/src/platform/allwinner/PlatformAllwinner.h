#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/PlatformCommon.h"

namespace log4cpp {
class Category;
}

namespace platform {
namespace allwinner {

// The Allwinner A20 board: eth0, can0 and the two user LEDs.
//
// Construction (main thread) activates pending network and CAN configuration.
// Afterwards the operations may run on any thread; those that write a
// configuration file or set the clock are serialised by config_mutex_.
class PlatformAllwinner : public PlatformCommon {
 public:
  // Throws std::system_error when the activation of a pending configuration is cut
  // short (ifdown or ifup killed); one that does not come up is replaced by the one
  // before it, and construction goes on.
  static std::shared_ptr<PlatformAllwinner> Create(ExitCallback exit_callback);

  bool ApplyCanbusSettings(unsigned int bitrate) override;
  bool ApplyEthernetSettings(std::string type, std::string ip, std::string subnet, std::string gateway,
                             std::string broadcast) override;
  bool ApplyDateTimeSettings(std::string date, std::string time) override;
  void LedSet(StatusLed led, bool on) override;
  bool Reboot() override;

 private:
  explicit PlatformAllwinner(ExitCallback exit_callback);

  void UpdateSystemConfig();
  // Brings <device>.cfg.apply in place and the device up with it. A file that does not
  // come up is not kept: the one before it comes back and up (or, without one, the
  // device is left without a file of its own). Throws when ifdown or ifup is killed.
  void EnableNetDeviceConfig(const std::string& device);
  // previous: the content of the file before, null when there was none.
  void RestorePreviousConfig(const std::string& device, const std::string& cfg, const std::string* previous);

  log4cpp::Category& logger_;
  std::mutex config_mutex_;
};

}  // namespace allwinner
}  // namespace platform
