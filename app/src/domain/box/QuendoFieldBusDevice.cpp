/*
 * Runs the box's own bus node: a timer that announces it at a fixed period, and a receive callback
 * that answers requests. Create builds the node and then calls Start, which registers it with the
 * bus and arms the timer; each expiry sends an alive message and arms the timer again. A request
 * is filtered by direction, type and identifier, its payload is fetched from the data callback,
 * and the response goes out through the same bus. Both handlers hold only weak references, so the
 * owner alone decides how long the node lives.
 */
#include "domain/box/QuendoFieldBusDevice.h"

#include <boost/asio/error.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "domain/fieldbus/QuendoAliveMessage.h"
#include "remoteitf/ResourceLink.h"
#include "util/Log.h"

namespace domain {

namespace {

const boost::posix_time::time_duration kAlivePeriod = boost::posix_time::seconds(5);
constexpr unsigned char kMaxDeviceId = 127;

}  // namespace

// Before C++17 a static constexpr member needs this definition as soon as it is bound to a
// reference. Later standards allow it but no longer need it.
constexpr unsigned short QuendoFieldBusDevice::NETWORK_CONFIG_1_IDENTIFIER;
constexpr unsigned short QuendoFieldBusDevice::NETWORK_CONFIG_2_IDENTIFIER;

QuendoFieldBusDevice::Ptr QuendoFieldBusDevice::Create(boost::asio::io_service& io_service,
                                                       IQuendoFieldBus::Ptr field_bus, unsigned char vendor_id,
                                                       unsigned char device_type, unsigned char device_id,
                                                       unsigned char sw_version_major,
                                                       unsigned char sw_version_minor, unsigned char status,
                                                       DataCallback data_callback, AliveCallback alive_callback) {
  return Create(io_service, std::move(field_bus), vendor_id, device_type, device_id, sw_version_major,
                sw_version_minor, status, std::move(data_callback), std::move(alive_callback), kAlivePeriod);
}

QuendoFieldBusDevice::Ptr QuendoFieldBusDevice::Create(
    boost::asio::io_service& io_service, IQuendoFieldBus::Ptr field_bus, unsigned char vendor_id,
    unsigned char device_type, unsigned char device_id, unsigned char sw_version_major,
    unsigned char sw_version_minor, unsigned char status, DataCallback data_callback, AliveCallback alive_callback,
    boost::posix_time::time_duration alive_period) {
  // Construction takes two steps because weak_from_this gives an empty reference until a shared
  // pointer owns the object; Start inside the constructor would register handlers that do nothing.
  // Plain new is used because make_shared cannot reach the private constructor.
  Ptr node(new QuendoFieldBusDevice(io_service, std::move(field_bus), vendor_id, device_type, device_id,
                                    sw_version_major, sw_version_minor, status, std::move(data_callback),
                                    std::move(alive_callback), alive_period));
  node->Start();
  return node;
}

QuendoFieldBusDevice::QuendoFieldBusDevice(boost::asio::io_service& io_service, IQuendoFieldBus::Ptr field_bus,
                                           unsigned char vendor_id, unsigned char device_type,
                                           unsigned char device_id, unsigned char sw_version_major,
                                           unsigned char sw_version_minor, unsigned char status,
                                           DataCallback data_callback, AliveCallback alive_callback,
                                           boost::posix_time::time_duration alive_period)
    : log_(log4cpp::Category::getInstance("FieldBusDevice." + std::to_string(device_id))),
      io_service_(io_service),
      field_bus_(std::move(field_bus)),
      vendor_id_(vendor_id),
      device_type_(device_type),
      device_id_(device_id),
      sw_version_major_(sw_version_major),
      sw_version_minor_(sw_version_minor),
      status_(status),
      data_callback_(std::move(data_callback)),
      alive_timer_(io_service),
      alive_callback_(std::move(alive_callback)),
      alive_period_(alive_period.total_microseconds()) {
  // std::to_string makes the id print as a number; an unsigned char sent to a stream prints as a
  // character.
  OSTREL_DEBUG(log_, "QuendoFieldBusDevice: Creating FieldBusDevice with id " << std::to_string(device_id_));
  if (!field_bus_) {
    throw std::invalid_argument("Invalid pointer to field bus!");
  }
  if (device_id_ > kMaxDeviceId) {
    // The identifier word has 7 bits for it: the node could neither be addressed nor
    // announce itself.
    throw std::invalid_argument("Invalid field bus device id " + std::to_string(device_id_) + "!");
  }
}

QuendoFieldBusDevice::~QuendoFieldBusDevice() {
  // No handler of this node runs now: each holds a shared pointer to it while it runs.
  boost::system::error_code ignored;
  // The overload with an error code does not throw, which a destructor must not do. The cancelled
  // wait still runs its handler, but the weak reference is then empty.
  alive_timer_.cancel(ignored);
}

void QuendoFieldBusDevice::Start() {
  // A shared pointer in this callback would form a cycle from node to registration to callback and
  // back, and the node would never be destroyed.
  registration_ = BusRegistration::ReceiveByID(
      field_bus_, device_id_, remoteitf::LinkedEvent(weak_from_this(), [](QuendoFieldBusDevice& self, QuendoFieldBusMessage message) {
        self.OnFieldBusMsgReceiveCB(std::move(message));
      }));
  ArmAliveTimer();
}

void QuendoFieldBusDevice::ArmAliveTimer() {
  // Replaces a pending wait, whose handler then sees operation_aborted and ends.
  alive_timer_.expires_after(alive_period_);
  // A wait fires once, so each expiry has to arm the next one. The first alive message therefore
  // comes a full period after Start.
  alive_timer_.async_wait(
      remoteitf::LinkedEvent(weak_from_this(), [](QuendoFieldBusDevice& self, const boost::system::error_code& error) {
        self.OnAliveTimeout(error);
      }));
}

// An aborted wait must not arm the timer: it was replaced by a newer wait, and arming again would
// cancel that one, whose handler would do the same in turn.
void QuendoFieldBusDevice::OnAliveTimeout(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  if (!error) {
    const QuendoAliveMessage alive(vendor_id_, device_type_, device_id_, sw_version_major_, sw_version_minor_,
                                   status_);
    OSTREL_DEBUG(log_, "OnAliveTimeout: Sending alive message: " << alive.PrintShort());
    field_bus_->AsyncSend(alive);
    // An empty callback must not be posted, since it would throw when the io_service runs it. The
    // posted copy does not depend on this node and can still run after the node is released.
    if (alive_callback_) {
      // Posted, not called: the application's LED handling sleeps, and runs as a task
      // of its own on this thread.
      io_service_.post(alive_callback_);
    }
  } else {
    // A timer error costs this one alive message; the timer is armed again below, so the box does
    // not fall silent for good.
    log_.error("OnAliveTimeout: Timer error : " + error.message());
  }
  // The new period starts here and not at the last expiry, so the spacing is the period plus the
  // time the handler took to start and run.
  ArmAliveTimer();
}

void QuendoFieldBusDevice::OnFieldBusMsgReceiveCB(QuendoFieldBusMessage message) {
  // Responses are ignored, so an answer never triggers another answer.
  if (message.GetDirection() != QuendoFieldBusMessage::REQUEST ||
      message.GetIDType() != QuendoFieldBusMessage::PROCESS_DATA_OBJECT) {
    return;
  }
  const unsigned short identifier = message.GetIdentifier();
  const unsigned char control_loop = message.GetControlLoop();
  QuendoFieldBusMessage response;
  response.SetIDType(QuendoFieldBusMessage::PROCESS_DATA_OBJECT);
  // Control loop and identifier are copied from the request, so the requester can match the answer
  // to its question.
  response.SetControlLoop(control_loop);
  response.SetDirection(QuendoFieldBusMessage::RESPONSE);
  response.SetDeviceID(device_id_);
  response.SetIdentifier(identifier);

  const bool quick_info = identifier == QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER;
  // Other identifiers are dropped without an answer and before the data callback is asked.
  if (!quick_info && identifier != NETWORK_CONFIG_1_IDENTIFIER && identifier != NETWORK_CONFIG_2_IDENTIFIER) {
    return;
  }
  OSTREL_DEBUG(log_, "OnFieldBusMsgReceiveCB: Got a " << (quick_info ? "quickinfo" : "network configuration")
                                                       << " request: " << message.PrintShort());
  // An empty callback throws std::bad_function_call; like any exception of the
  // callback it ends the dispatch of this message in the bus service.
  std::vector<uint8_t> payload = data_callback_(identifier, control_loop, message.GetData());
  // Taken before the move, since payload's size is unspecified afterwards and the log message
  // needs it.
  const std::size_t length = payload.size();
  // A payload that is too long, say 9 bytes, is logged, and the response still goes out with its
  // default data, so the requester is not left without an answer.
  if (!response.SetData(std::move(payload))) {
    log_.error("OnFieldBusMsgReceiveCB: Answer of " + std::to_string(length) +
               " bytes does not fit into one message; sending the default payload");
  }
  field_bus_->AsyncSend(response);
}

}  // namespace domain
