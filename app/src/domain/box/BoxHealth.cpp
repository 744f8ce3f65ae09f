/*
 * Joins Ethernet, bus service and CAN port into one health verdict and turns that verdict into LED
 * writes, which the caller carries out.
 */
#include "domain/box/BoxHealth.h"

#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/settings/NetworkDevice.h"

namespace domain {

bool IsBoxHealthy(const NetworkDevice* ethernet, const IQuendoFieldBus* bus, platform::ICanBusIO* port) {
  return ethernet != nullptr && ethernet->IsConnected() && bus != nullptr && bus->GetStatus() == 0 &&
         port != nullptr && port->GetStatus() == 0;
}

HealthLeds HealthLedsFor(bool healthy) {
  using platform::IPlatform;
  if (healthy) {
    // Green blinks off once per alive period; red stays off.
    return {{{IPlatform::RED, false}, {IPlatform::GREEN, false}}, LedWrite{IPlatform::GREEN, true}};
  }
  // Green goes off before red comes on, and with no delayed write red stays lit until a later call
  // changes it.
  return {{{IPlatform::GREEN, false}, {IPlatform::RED, true}}, boost::none};
}

}  // namespace domain
