#pragma once
// What the box's two status LEDs say after each of its alive messages on the field bus.

#include <boost/optional.hpp>
#include <chrono>
#include <vector>

#include "platform/can/ICanBusIO.h"
#include "platform/IPlatform.h"

namespace domain {

class IQuendoFieldBus;
class NetworkDevice;

// Healthy: Ethernet has a carrier, and the bus service and its CAN port both report
// status 0. Asked in this order, the first fault decides (the carrier is a file read,
// the rest are not asked then); a service that does not exist is a fault.
bool IsBoxHealthy(const NetworkDevice* ethernet, const IQuendoFieldBus* bus, platform::ICanBusIO* port);

struct LedWrite {
  platform::IPlatform::StatusLed led;
  bool on;
};

// How the LEDs show a state: the writes to make at once, in this order, and for a healthy
// box the write that ends the green LED's short blink kHealthBlinkOff later (the caller's
// timer: the alive callback runs on the event loop, which must not sleep).
struct HealthLeds {
  std::vector<LedWrite> now;
  boost::optional<LedWrite> after_blink;
};
constexpr std::chrono::milliseconds kHealthBlinkOff{50};

HealthLeds HealthLedsFor(bool healthy);

}  // namespace domain
