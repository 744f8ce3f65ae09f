#include "domain/fieldbus/BusRegistration.h"

#include <stdexcept>
#include <utility>

namespace domain {

namespace {

const IQuendoFieldBus::Ptr& Checked(const IQuendoFieldBus::Ptr& bus) {
  if (!bus) {
    throw std::invalid_argument("FieldBus pointer invalid or missing.");
  }
  return bus;
}

}  // namespace

BusRegistration BusRegistration::ReceiveAll(const IQuendoFieldBus::Ptr& bus, IQuendoFieldBus::Callback callback) {
  return BusRegistration(bus, Checked(bus)->AsyncReceiveAll(std::move(callback)));
}

BusRegistration BusRegistration::ReceiveByID(const IQuendoFieldBus::Ptr& bus, unsigned char device_id,
                                             IQuendoFieldBus::Callback callback) {
  return BusRegistration(bus, Checked(bus)->AsyncReceiveByID(device_id, std::move(callback)));
}

BusRegistration::BusRegistration(const IQuendoFieldBus::Ptr& bus, boost::uuids::uuid id) noexcept
    : bus_(bus), id_(id), active_(true) {}

BusRegistration::BusRegistration(BusRegistration&& other) noexcept
    : bus_(std::move(other.bus_)), id_(other.id_), active_(other.active_.exchange(false)) {}

BusRegistration& BusRegistration::operator=(BusRegistration&& other) noexcept {
  if (this != &other) {
    WithdrawQuietly();
    bus_ = std::move(other.bus_);
    id_ = other.id_;
    active_.store(other.active_.exchange(false));
  }
  return *this;
}

BusRegistration::~BusRegistration() { WithdrawQuietly(); }

void BusRegistration::Withdraw() {
  if (!active_.exchange(false)) {
    return;
  }
  if (const IQuendoFieldBus::Ptr bus = bus_.lock()) {
    bus->DisconnectCb(id_);
  }
}

void BusRegistration::WithdrawQuietly() noexcept {
  try {
    Withdraw();
  } catch (...) {
    // A bus that fails to disconnect cannot be helped here.
  }
}

}  // namespace domain
