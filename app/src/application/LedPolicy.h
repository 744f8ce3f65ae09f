#pragma once
// What the box's status LEDs show: its health after each alive message of its node on
// the field bus (the states are in domain/box/BoxHealth.h).

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>

#include "platform/IPlatform.h"
#include "platform/can/ICanBusIO.h"

namespace domain {
class IQuendoFieldBus;
class NetworkDevice;
}  // namespace domain

// Threads: the event loop runs ShowHealth() and the blink timer's handler; Stop() runs
// on the main thread after the event loop has ended. No lock.
class LedPolicy : private boost::noncopyable {
 public:
  // The box's parts whose health the LEDs show; a missing one is a fault.
  struct Parts {
    const domain::NetworkDevice* ethernet;
    const domain::IQuendoFieldBus* bus;
    platform::ICanBusIO* port;
  };

  explicit LedPolicy(boost::asio::io_service& io_service);

  // Shows the health of parts on the platform's LEDs; nothing without a platform.
  void ShowHealth(const platform::IPlatform::Ptr& platform, const Parts& parts);
  // Drops the pending end of a blink.
  void Stop();

 private:
  // Ends the green LED's blink of the alive callback; event loop only. Steady time: a
  // clock set back must not leave the green LED off.
  boost::asio::steady_timer blink_timer_;
};
