#pragma once
// The box's own node on the field bus.

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <log4cpp/Category.hh>
#include <memory>
#include <vector>

#include "domain/fieldbus/BusRegistration.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

// Announces the box on the bus with an alive message every 5 seconds and answers the
// process-data requests addressed to its device id (quick info 0x3FF0 and the network
// requests 0x100 and 0x110) with whatever payload the data callback returns. After
// every alive message the alive callback is posted to the io_service.
//
// Threads: everything runs on the io_service thread (timer and bus callbacks); the
// node has no locks. The handlers reach the node through a weak reference, so a
// handler that is already queued when the owner releases the node does nothing. The
// owner may release it on any thread.
class QuendoFieldBusDevice : public std::enable_shared_from_this<QuendoFieldBusDevice>,
                             private boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<QuendoFieldBusDevice>;
  // (identifier, control loop, request payload) -> response payload (at most 8 bytes;
  // a longer one is answered with eight zero bytes). Runs on the io_service thread.
  using DataCallback = std::function<std::vector<uint8_t>(unsigned short, unsigned char, std::vector<uint8_t>)>;
  // Runs on the io_service thread after each alive message; may be empty.
  using AliveCallback = std::function<void()>;

  static constexpr unsigned short NETWORK_CONFIG_1_IDENTIFIER = 0x100;
  static constexpr unsigned short NETWORK_CONFIG_2_IDENTIFIER = 0x110;

  // Registers with the bus for device_id and sends the first alive message 5 seconds
  // later. Throws std::invalid_argument for a null bus or a device id above 127.
  // (A std::shared_ptr<CanBus> converts to the bus pointer.)
  static Ptr Create(boost::asio::io_service& io_service, IQuendoFieldBus::Ptr field_bus, unsigned char vendor_id,
                    unsigned char device_type, unsigned char device_id, unsigned char sw_version_major,
                    unsigned char sw_version_minor, unsigned char status, DataCallback data_callback,
                    AliveCallback alive_callback);
  // The same with another alive period (the box uses 5 seconds; tests shorten it).
  static Ptr Create(boost::asio::io_service& io_service, IQuendoFieldBus::Ptr field_bus, unsigned char vendor_id,
                    unsigned char device_type, unsigned char device_id, unsigned char sw_version_major,
                    unsigned char sw_version_minor, unsigned char status, DataCallback data_callback,
                    AliveCallback alive_callback, boost::posix_time::time_duration alive_period);

  // Stops the alive messages and withdraws the bus registration.
  ~QuendoFieldBusDevice();

  // The bus callback (io_service thread). Exceptions of the data callback (including
  // the bad function call of an empty one) pass to the bus service; no response is
  // sent then.
  void OnFieldBusMsgReceiveCB(QuendoFieldBusMessage message);
  // The alive timer's handler (io_service thread).
  void OnAliveTimeout(const boost::system::error_code& error);

 private:
  QuendoFieldBusDevice(boost::asio::io_service& io_service, IQuendoFieldBus::Ptr field_bus, unsigned char vendor_id,
                       unsigned char device_type, unsigned char device_id, unsigned char sw_version_major,
                       unsigned char sw_version_minor, unsigned char status, DataCallback data_callback,
                       AliveCallback alive_callback, boost::posix_time::time_duration alive_period);

  // Registration and first timer wait; needs the owning shared pointer.
  void Start();
  void ArmAliveTimer();

  log4cpp::Category& log_;
  boost::asio::io_service& io_service_;
  IQuendoFieldBus::Ptr field_bus_;
  const unsigned char vendor_id_;
  const unsigned char device_type_;
  const unsigned char device_id_;
  const unsigned char sw_version_major_;
  const unsigned char sw_version_minor_;
  const unsigned char status_;
  DataCallback data_callback_;
  BusRegistration registration_;
  // Steady time: the box must go on announcing itself while its clock is set back.
  boost::asio::steady_timer alive_timer_;
  AliveCallback alive_callback_;
  const std::chrono::microseconds alive_period_;
};

}  // namespace domain
