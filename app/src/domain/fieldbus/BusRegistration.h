#pragma once
// How a client of the field bus holds its registration for received messages.

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <memory>

#include "domain/fieldbus/IQuendoFieldBus.h"

namespace domain {

// One registration on the bus, withdrawn by Withdraw or at the latest by the
// destructor, so that no path out of a constructor or an exchange leaves a callback
// behind. It holds the bus weakly: the bus may register itself (an exchange's
// temporary registration) without keeping itself alive, and a registration that
// outlives its bus has nothing left to withdraw.
// Withdraw may run on any thread; of two that race, one withdraws. Moves and the
// destructor need the registration to themselves.
class BusRegistration {
 public:
  BusRegistration() noexcept = default;  // holds nothing
  static BusRegistration ReceiveAll(const IQuendoFieldBus::Ptr& bus, IQuendoFieldBus::Callback callback);
  static BusRegistration ReceiveByID(const IQuendoFieldBus::Ptr& bus, unsigned char device_id,
                                     IQuendoFieldBus::Callback callback);

  BusRegistration(BusRegistration&& other) noexcept;
  // Withdraws what this one held before taking over the other's registration.
  BusRegistration& operator=(BusRegistration&& other) noexcept;
  BusRegistration(const BusRegistration&) = delete;
  BusRegistration& operator=(const BusRegistration&) = delete;
  // Swallows the bus's errors: nothing can be done about them in a destructor.
  ~BusRegistration();

  // The first call withdraws; later calls, and a call after the bus is gone, do
  // nothing. The bus's errors reach the caller.
  void Withdraw();
  bool Active() const noexcept { return active_.load(); }
  boost::uuids::uuid Id() const noexcept { return id_; }

 private:
  BusRegistration(const IQuendoFieldBus::Ptr& bus, boost::uuids::uuid id) noexcept;
  void WithdrawQuietly() noexcept;

  std::weak_ptr<IQuendoFieldBus> bus_;
  boost::uuids::uuid id_{};
  std::atomic<bool> active_{false};
};

}  // namespace domain
