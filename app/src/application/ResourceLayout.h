#pragma once
// The resource tree the API serves:
//   api/v1/devicemanager                         the devices on the field bus, as stored
//   api/v1/system/ops/reboot, api/v1/system/datetime,
//   api/v1/system/network/devices/{eth0,can0}
//   api/v1/files/config/{system,user}, api/v1/files/{update,syslog,applog}
// and the file areas behind api/v1/files.

#include <boost/asio/io_service.hpp>
#include <boost/noncopyable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "domain/settings/FileManager.h"
#include "persistency/Persistable.h"
#include "platform/IPlatform.h"
#include "platform/IProgramOptions.h"
#include "remoteitf/Generic.h"
#include "remoteitf/Resource.h"

class PropertyStoreFile;

namespace log4cpp {
class Category;
}
namespace domain {
class CanBus;
class CanDevice;
class DeviceManager;
class ILogClient;
class ILoopObserver;
class NetworkDevice;
}  // namespace domain

// Built once per run, after the services its nodes use; released after the web server
// has stopped.
//
// Threads: the main thread builds and releases the tree. While the web server runs, its
// workers call into the nodes and, through the save trigger, the file validators and
// the reboot operation, into this layout; the box node's callbacks on the event loop
// read Ethernet(). Nothing here changes after Build() until the release, so there is
// no lock.
class ResourceLayout : private boost::noncopyable {
 public:
  // log: the category the lines go to (the application's). store: where the device
  // manager is loaded from and saved to; outlives the layout.
  ResourceLayout(log4cpp::Category& log, PropertyStoreFile& store, platform::IPlatform::Ptr platform);
  // Releases the tree before the holders of its callbacks.
  ~ResourceLayout();

  // Builds the tree on the services of the run; false (logged) when the directory of
  // the network configuration cannot be made.
  bool Build(platform::IProgramOptions& options, boost::asio::io_service& io_service,
             const std::shared_ptr<domain::CanBus>& field_bus, const std::shared_ptr<domain::ILogClient>& log_client,
             const std::shared_ptr<domain::ILoopObserver>& loop_observer = nullptr);

  // After Build(): the tree's root ("api"), its device manager and its Ethernet device.
  const remoteitf::Resource::Ptr& Root() const { return api_root_; }
  const std::shared_ptr<domain::DeviceManager>& Devices() const { return device_manager_; }
  domain::NetworkDevice* Ethernet() const { return eth0_.get(); }

 private:
  // The device manager, system and files subtrees below v1.
  void AddSubtrees(const remoteitf::Resource::Ptr& v1, platform::IProgramOptions& options,
                   boost::asio::io_service& io_service, const std::shared_ptr<domain::CanBus>& field_bus,
                   const std::shared_ptr<domain::ILogClient>& log_client,
                   const std::shared_ptr<domain::ILoopObserver>& loop_observer);
  void AddSystem(const remoteitf::Resource::Ptr& v1);
  void AddFiles(const remoteitf::Resource::Ptr& v1, platform::IProgramOptions& options,
                const std::shared_ptr<domain::ILogClient>& log_client);
  // Sets device_manager_ from the property store: the stored devices, or none when
  // the store holds no device manager or one that cannot be loaded.
  void LoadDeviceManager(const persistency::Persistable::SaveTrigger& save_trigger, const std::string& errlist_dir,
                         boost::asio::io_service& io_service, const std::shared_ptr<domain::CanBus>& field_bus,
                         const std::shared_ptr<domain::ILogClient>& log_client,
                         const std::shared_ptr<domain::ILoopObserver>& loop_observer);

  // GET on system/ops/reboot: an empty tree as the answer; asks the platform to reboot.
  void Reboot(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);
  // The debug line of the file validators; web-server workers.
  void LogFileValidation(const std::string& item, unsigned long long size);

  log4cpp::Category& log_;
  PropertyStoreFile& store_;
  const platform::IPlatform::Ptr platform_;
  // Set by Build(), before the event loop and the API run; read by their handlers.
  std::shared_ptr<domain::DeviceManager> device_manager_;
  std::shared_ptr<domain::NetworkDevice> eth0_;
  std::shared_ptr<domain::CanDevice> can0_;
  std::vector<std::shared_ptr<domain::FileManager>> file_managers_;
  remoteitf::Resource::Ptr api_root_;
};
