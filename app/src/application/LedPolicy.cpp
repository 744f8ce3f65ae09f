#include "application/LedPolicy.h"

#include <boost/system/error_code.hpp>
#include <memory>

#include "domain/box/BoxHealth.h"

LedPolicy::LedPolicy(boost::asio::io_service& io_service) : blink_timer_(io_service) {}

void LedPolicy::ShowHealth(const platform::IPlatform::Ptr& platform, const Parts& parts) {
  if (!platform) {
    return;
  }
  const domain::HealthLeds leds = domain::HealthLedsFor(domain::IsBoxHealthy(parts.ethernet, parts.bus, parts.port));
  // A pending end of an earlier blink must not light green over a new state.
  boost::system::error_code ignored;
  blink_timer_.cancel(ignored);
  for (const domain::LedWrite& write : leds.now) {
    platform->LedSet(write.led, write.on);
  }
  if (leds.after_blink) {
    // A timer, not a sleep: this runs on the event loop, which must keep reading the bus
    // (a sleep here lost frames on a busy bus every alive period).
    const domain::LedWrite later = *leds.after_blink;
    blink_timer_.expires_after(domain::kHealthBlinkOff);
    // The platform may be gone when the timer fires; a queued handler must not keep it.
    const std::weak_ptr<platform::IPlatform> weak_platform = platform;
    blink_timer_.async_wait([weak_platform, later](const boost::system::error_code& error) {
      const platform::IPlatform::Ptr target = weak_platform.lock();
      if (!error && target) {
        target->LedSet(later.led, later.on);
      }
    });
  }
}

void LedPolicy::Stop() {
  boost::system::error_code ignored;
  blink_timer_.cancel(ignored);
}
