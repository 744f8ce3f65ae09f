#include "domain/devices/DeviceManager.h"

#include <boost/any.hpp>
#include <boost/asio/error.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <log4cpp/Category.hh>
#include <mutex>
#include <stdexcept>

#include "domain/devices/Device.h"
#include "domain/events/EventSink.h"
#include "domain/events/SettingsChange.h"
#include "domain/fieldbus/QuendoAliveMessage.h"
#include "remoteitf/LoginUser.h"
#include "util/Decimal.h"
#include "util/Log.h"

namespace domain {

namespace {

constexpr uint32_t kStoreVersion = 1;
const char kTimeoutKey[] = "device_connection_timeout_in_seconds";
const char kBadParameters[] = "one or more parameters missing or have invalid format!";

// A timeout in whole seconds: decimal digits only (a minus sign must not wrap around
// to a huge unsigned value), within what every device accepts.
boost::optional<uint32_t> ParseDeviceTimeout(const std::string& text) {
  const auto value = util::ParseDecimal(text);
  if (!value || *value < DeviceManager::kMinDeviceTimeout || *value > DeviceManager::kMaxDeviceTimeout) {
    return boost::none;
  }
  return static_cast<uint32_t>(*value);
}

// The request-parameter tree of params, or nullptr when there is none or it holds
// something else.
remoteitf::IResource::PTreePtr RequestTree(const std::vector<remoteitf::CallParameter>& params) {
  try {
    return remoteitf::FindRequestParameters(params);
  } catch (const boost::bad_any_cast&) {
    return nullptr;
  }
}

}  // namespace

DeviceManager::DeviceManager(std::string id, persistency::Persistable::SaveTrigger save_trigger,
                             IQuendoFieldBus::Ptr field_bus, boost::asio::io_service& io_service,
                             ILogClient::Ptr log_client, std::string errlist_dir, ILoopObserver::Ptr loop_observer)
    : remoteitf::Resource(std::move(id)),
      persistency::Persistable(save_trigger),
      log_(log4cpp::Category::getInstance("DeviceManager")),
      devices_(DeviceList::Create("devices")),
      version_(kStoreVersion),
      field_bus_(std::move(field_bus)),
      save_trigger_(std::move(save_trigger)),
      io_service_(io_service),
      device_timeout_(kDefaultDeviceTimeout),
      polling_timer_(io_service),
      log_client_(std::move(log_client)),
      loop_observer_(std::move(loop_observer)),
      errlist_dir_(std::move(errlist_dir)),
      link_(std::make_shared<remoteitf::ResourceLink<DeviceManager>>("The device manager no longer exists.")) {
  // Only the ENTER line: the constructor has never written an EXIT.
  OSTREL_DEBUG(log_, "DeviceManager: ENTER");
  if (!field_bus_) {
    throw std::invalid_argument("FieldBus pointer invalid or missing.");
  }

  // The operation nodes may outlive the manager in a web-server worker that walked
  // to them; they reach it through the link and fail once it is gone.
  const auto linked = [this](auto member) { return remoteitf::LinkedOperation(link_, member); };
  const auto refused = &remoteitf::NotImplementedOperation;

  auto ops = remoteitf::Resource::Create("ops");
  ops->AddChild(remoteitf::Redirector::Create("save_devices", linked(&DeviceManager::SaveDevices), refused,
                                              refused, refused));
  auto props = remoteitf::Redirector::Create("props", linked(&DeviceManager::GetProperties),
                                             linked(&DeviceManager::SetProperties), refused, refused);
  AddChild(ops);
  AddChild(props);
  AddChild(devices_);

  // The bus address 0 is always listed, whether or not anything sends from it.
  devices_->AddChild(Device::Create("0", 0, 0, 0, 0, 0, 0.0f, save_trigger_, field_bus_, io_service_, devices_,
                                    device_timeout_.load(), log_client_, errlist_dir_, Device::DISCONNECTED));

  OSTREL_DEBUG(log_, "DeviceManager: Registering callbacks for all messages");
  // Only alive messages concern the manager: the others (nearly every frame of a
  // busy bus) are passed by before the link is locked, which costs a reference count.
  const auto linked_event =
      remoteitf::LinkedEvent(link_, [](DeviceManager& manager, const QuendoFieldBusMessage& message) {
        manager.OnFieldBusMsgReceiveCB(message);
      });
  registration_ = BusRegistration::ReceiveAll(field_bus_, [linked_event](const QuendoFieldBusMessage& message) {
    if (message.IsAlive()) {
      linked_event(message);
    }
  });

  ArmPollingTimer();
}

DeviceManager::~DeviceManager() {
  log_.info("Destroyng devicemanager");
  // First stop the bus from calling: the link has expired already, so a callback in
  // flight on the event loop finds no manager.
  registration_ = BusRegistration();
  boost::system::error_code ignored;
  polling_timer_.cancel(ignored);
  log_client_.reset();
  field_bus_.reset();
  save_trigger_ = nullptr;
  devices_.reset();
}

DeviceManager::Ptr DeviceManager::Create(std::string id, persistency::Persistable::SaveTrigger save_trigger,
                                         IQuendoFieldBus::Ptr field_bus, boost::asio::io_service& io_service,
                                         ILogClient::Ptr log_client, std::string errlist_dir,
                                         ILoopObserver::Ptr loop_observer) {
  auto manager = std::make_shared<DeviceManager>(std::move(id), std::move(save_trigger), std::move(field_bus),
                                                 io_service, std::move(log_client), std::move(errlist_dir),
                                                 std::move(loop_observer));
  manager->link_->Bind(manager);
  return manager;
}

DeviceManager::Ptr DeviceManager::CreateFromPropertyTree(const boost::property_tree::ptree& store,
                                                         persistency::Persistable::SaveTrigger save_trigger,
                                                         IQuendoFieldBus::Ptr field_bus,
                                                         boost::asio::io_service& io_service,
                                                         ILogClient::Ptr log_client, std::string errlist_dir,
                                                         ILoopObserver::Ptr loop_observer) {
  const boost::property_tree::ptree& stored = store.get_child("devicemanager");
  const std::string id = stored.get<std::string>("id");
  // A failure below releases the manager, and with it its registration and devices.
  Ptr manager = Create(id, save_trigger, field_bus, io_service, log_client, errlist_dir, loop_observer);

  if (stored.get<unsigned int>("version") != kStoreVersion) {
    manager->log_.info("Incompatible version");
    throw std::runtime_error("Incompatible version");
  }
  const boost::property_tree::ptree& devices = stored.get_child("devices");

  // The timeout a client set is kept across restarts; a stored value that no device
  // would accept leaves the default.
  if (const auto text = stored.get_optional<std::string>(kTimeoutKey)) {
    if (const auto timeout = ParseDeviceTimeout(*text)) {
      manager->device_timeout_ = *timeout;
    } else {
      manager->log_.warn("CreateFromPropertyTree: Ignoring stored " + std::string(kTimeoutKey) + " '" + *text +
                         "'; using " + std::to_string(kDefaultDeviceTimeout) + " seconds.");
    }
  }

  for (const auto& record : devices) {
    manager->devices_->AddChild(Device::CreateFromPropertyTree(record.second, save_trigger, field_bus, io_service,
                                                               manager->devices_, manager->device_timeout_.load(),
                                                               log_client, errlist_dir, loop_observer));
  }
  return manager;
}

boost::property_tree::ptree DeviceManager::Save() {
  boost::property_tree::ptree devices;
  for (const Device::Ptr& device : devices_->GetDevices()) {
    if (std::stoul(device->GetID()) != 0) {
      devices.push_back(std::make_pair("device", device->Save()));
    }
  }
  boost::property_tree::ptree result;
  result.put("id", GetID());
  result.put("version", std::to_string(version_));
  result.put(kTimeoutKey, std::to_string(device_timeout_.load()));
  result.push_back(std::make_pair("devices", devices));
  return result;
}

void DeviceManager::SaveDevices(const Params& params, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "SaveDevices");
  remoteitf::PrepareTreeResult(p_out);
  TriggerSave();
  Events().DevicesSaved(remoteitf::LoginUserOf(params));
}

void DeviceManager::GetProperties(const Params& params, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "GetProperties");
  const auto tree = remoteitf::PrepareTreeResult(p_out);
  const auto query = RequestTree(params);
  if (query && !query->empty()) {
    // A GET with a query string sets the properties (the browser's way of changing them).
    SetProperties(params, p_out);
  } else {
    tree->put(kTimeoutKey, std::to_string(device_timeout_.load()));
  }
}

void DeviceManager::SetProperties(const Params& params, remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "SetProperties");
  const auto tree = remoteitf::PrepareTreeResult(p_out);
  boost::optional<uint32_t> requested;
  try {
    for (const remoteitf::CallParameter& param : params) {
      if (param.type != remoteitf::CallParameter::REQUEST_PARAMETERS) {
        continue;
      }
      const auto query = boost::any_cast<remoteitf::IResource::PTreePtr>(param.data);
      if (!query) {
        throw std::invalid_argument("no request parameters");
      }
      // A timeout the devices would refuse is refused here, before it is stored and
      // saved: it would also make every later discovery fail.
      requested = ParseDeviceTimeout(query->get<std::string>(kTimeoutKey));
      if (!requested) {
        throw std::invalid_argument("device timeout out of range");
      }
      break;
    }
  } catch (...) {
    throw std::invalid_argument(kBadParameters);
  }

  const uint32_t previous = requested ? device_timeout_.exchange(*requested) : device_timeout_.load();
  try {
    SaveDevices(params, p_out);
  } catch (...) {
    // Not saved: the client is told so, and the running value stays the stored one
    // (unless another request has changed it meanwhile). The failure is the box's,
    // not the parameters', so it passes on as it is.
    if (requested) {
      uint32_t ours = *requested;
      device_timeout_.compare_exchange_strong(ours, previous);
    }
    throw;
  }
  try {
    const uint32_t timeout = device_timeout_.load();
    for (const Device::Ptr& device : devices_->GetDevices()) {
      device->ResetDeadlineInSeconds(timeout);
    }
    tree->put("status", "Setting properties was successful!");
    Events().SettingsChanged(DescribeSettingsChange("devicemanager", params), remoteitf::LoginUserOf(params));
  } catch (...) {
    throw std::invalid_argument(kBadParameters);
  }
}

void DeviceManager::OnFieldBusMsgReceiveCB(const QuendoFieldBusMessage& message) {
  if (!message.IsAlive()) {
    return;
  }
  // The box's own alive messages (or those of another box on the same bus) would
  // list the box as a device of itself.
  if (message.GetDeviceID() == QuendoFieldBusMessage::BOX_DEVICE_ID) {
    return;
  }
  const std::string id = std::to_string(message.GetDeviceID());
  try {
    devices_->GetChildByID(id);
    return;
  } catch (const remoteitf::NotFound&) {
    // An address not heard before: a new device.
  }
  log_.info("Adding new device with id: " + id);
  const QuendoAliveMessage alive(message);
  // The device registers for its address here; the bus then hands it this same
  // alive message as its first one.
  devices_->AddChild(Device::Create(id, alive.GetVendorID(), alive.GetDeviceType(),
                                    alive.GetSoftwareVersionMajor(), alive.GetSoftwareVersionMinor(),
                                    alive.GetNumControlLoops(), alive.GetTemperature(), save_trigger_, field_bus_,
                                    io_service_, devices_, device_timeout_.load(), log_client_, errlist_dir_,
                                    Device::NEW, loop_observer_));
  Events().DeviceDiscovered(id);
}

void DeviceManager::OnReadQuickinfo(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) {
    return;
  }
  if (ec.value() <= 0) {
    OSTREL_DEBUG(log_, " Reading quickinfos for all devices");
    devices_->GetQuickInfos();
  } else {
    log_.error("OnReadQuickinfo: Timer error : " + ec.message());
  }
  ArmPollingTimer();
}

void DeviceManager::ArmPollingTimer() {
  try {
    polling_timer_.expires_after(std::chrono::seconds(kPollingPeriodSeconds));
  } catch (const boost::system::system_error& e) {
    log_.error("OnReadQuickinfo: Timer error : " + e.code().message());
  }
  polling_timer_.async_wait(remoteitf::LinkedEvent(link_, [](DeviceManager& manager, const boost::system::error_code& wait_ec) {
    manager.OnReadQuickinfo(wait_ec);
  }));
}

}  // namespace domain
