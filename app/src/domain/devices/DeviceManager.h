#pragma once
// The resource under which all field-bus devices live: discovery from alive messages,
// the quick-info polling, the alive timeout of all devices and their stored list.

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/fieldbus/BusRegistration.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/ILogClient.h"
#include "domain/devices/ILoopObserver.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"
#include "remoteitf/ResourceLink.h"
#include "persistency/Persistable.h"
#include "remoteitf/Resource.h"

namespace log4cpp {
class Category;
}

namespace domain {

// Children: ops (with save_devices), props, devices (the DeviceList).
//
// Threads:
// - the event loop runs discovery (OnFieldBusMsgReceiveCB) and the polling timer
//   (OnReadQuickinfo), and is the only user of the polling timer after construction;
// - web-server workers run SaveDevices, GetProperties and SetProperties; a save runs
//   on whichever thread triggers it (serialised by the owner of the store).
// The device timeout is atomic; the device list guards itself; everything else is
// set by the constructor and only read afterwards.
//
// Lifetime: create managers only through Create or CreateFromPropertyTree. The bus
// callback, the timer handler and the operation nodes reach the manager through a
// weak reference and do nothing once it is gone; the bus registration is withdrawn by
// the destructor, also when construction fails part-way.
class DeviceManager : public remoteitf::Resource,
                      public persistency::Persistable,
                      public std::enable_shared_from_this<DeviceManager> {
 public:
  using Ptr = std::shared_ptr<DeviceManager>;
  using Params = std::vector<remoteitf::CallParameter>;

  // Alive timeouts below this are refused by every device.
  static constexpr uint32_t kMinDeviceTimeout = 6;
  // Kept within a signed 32-bit number of seconds, which is what a timer on the
  // 32-bit board takes.
  static constexpr uint32_t kMaxDeviceTimeout = 2147483647u;
  static constexpr uint32_t kDefaultDeviceTimeout = 30;
  static constexpr long kPollingPeriodSeconds = 5;

  // Throws std::invalid_argument "FieldBus pointer invalid or missing." for a null bus
  // and the errors of creating device "0" (its error-list directory).
  DeviceManager(std::string id, persistency::Persistable::SaveTrigger save_trigger,
                IQuendoFieldBus::Ptr field_bus, boost::asio::io_service& io_service, ILogClient::Ptr log_client,
                std::string errlist_dir, ILoopObserver::Ptr loop_observer = nullptr);
  ~DeviceManager() override;

  static Ptr Create(std::string id, persistency::Persistable::SaveTrigger save_trigger,
                    IQuendoFieldBus::Ptr field_bus, boost::asio::io_service& io_service,
                    ILogClient::Ptr log_client, std::string errlist_dir, ILoopObserver::Ptr loop_observer = nullptr);

  // store: the whole property-store tree; the manager reads its subtree
  // "devicemanager". Throws the property tree's path/data errors for a missing or
  // unreadable "devicemanager", "id", "version" or "devices", std::runtime_error
  // "Incompatible version", the errors of Device::CreateFromPropertyTree and
  // remoteitf::AlreadyExists for a duplicate device id.
  static Ptr CreateFromPropertyTree(const boost::property_tree::ptree& store,
                                    persistency::Persistable::SaveTrigger save_trigger,
                                    IQuendoFieldBus::Ptr field_bus, boost::asio::io_service& io_service,
                                    ILogClient::Ptr log_client, std::string errlist_dir,
                                    ILoopObserver::Ptr loop_observer = nullptr);

  // The "devicemanager" subtree (without that key): "id", "version",
  // "device_connection_timeout_in_seconds", "devices" with one "device" record per
  // device other than "0". Turns NEW devices into CONNECTED ones.
  boost::property_tree::ptree Save() override;

  // Resource operations (ops/save_devices GET; props GET and POST). A save that
  // fails (the save trigger throws) fails the operation with the trigger's error, and
  // a timeout set together with it is taken back.
  void SaveDevices(const Params& params, remoteitf::CallParameter* p_out);
  void GetProperties(const Params& params, remoteitf::CallParameter* p_out);
  void SetProperties(const Params& params, remoteitf::CallParameter* p_out);

  // Event-loop entry points: the bus callback for all messages and the polling
  // timer's handler.
  void OnFieldBusMsgReceiveCB(const QuendoFieldBusMessage& message);
  void OnReadQuickinfo(const boost::system::error_code& ec);

  DeviceList::Ptr GetDeviceList() const { return devices_; }
  uint32_t GetDeviceTimeout() const { return device_timeout_.load(); }

 private:
  void ArmPollingTimer();

  log4cpp::Category& log_;
  DeviceList::Ptr devices_;
  uint32_t version_;
  IQuendoFieldBus::Ptr field_bus_;
  persistency::Persistable::SaveTrigger save_trigger_;
  boost::asio::io_service& io_service_;
  std::atomic<uint32_t> device_timeout_;
  // Steady time: a clock set back must not pause the polling. Event loop only, after construction.
  boost::asio::steady_timer polling_timer_;
  ILogClient::Ptr log_client_;
  ILoopObserver::Ptr loop_observer_;  // handed to every device; may be null
  std::string errlist_dir_;

  // How callbacks, handlers and operation nodes reach the manager; bound by Create.
  const remoteitf::ResourceLinkPtr<DeviceManager> link_;
  // Declared last: destroyed first, also when the constructor throws after registering.
  BusRegistration registration_;
};

}  // namespace domain
