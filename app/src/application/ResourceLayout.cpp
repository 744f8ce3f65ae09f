/*
 * Builds the tree of API nodes below api/v1 and keeps shared ownership of the nodes whose
 * callbacks lead back here. Build() first makes sure the network configuration directory exists,
 * then creates the root and has the device manager, the system nodes and the file areas hung below
 * v1. The device manager is read from the tree of the property store, and its save trigger writes
 * back to that same store. The callbacks capture the layout as a plain pointer, so it has to
 * outlive their use; the destructor therefore drops its nodes before the members go.
 */
#include "application/ResourceLayout.h"

#include <log4cpp/Category.hh>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <utility>

#include "application/PropertyStoreFile.h"
#include "domain/devices/DeviceManager.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/settings/CanDevice.h"
#include "domain/settings/DateTime.h"
#include "domain/settings/FileNameRules.h"
#include "domain/settings/NetworkDevice.h"
#include "util/Log.h"

namespace fs = boost::filesystem;

namespace {

const char* const kNetworkConfigDir = "/etc/network/interfaces.d";
const char* const kDefaultErrorListDir = "/data/errlist";

// A file area: the node it hangs below, its node id, root option and the root's default,
// and whether it takes only the update image.
enum class AreaParent { kFiles, kConfig };
struct FileArea {
  AreaParent parent;
  const char* id;
  const char* root_option;
  const char* default_root;
  bool update_image;
};
// Each row becomes one file area, created in this order. For "user" the parent is kConfig, so the
// node is files/config/user; its root is the value of files.config.user.root, or
// /data/files/config/user when that option is not set.
const FileArea kFileAreas[] = {
    {AreaParent::kConfig, "system", "files.config.system.root", "/data/files/config/system", false},
    {AreaParent::kConfig, "user", "files.config.user.root", "/data/files/config/user", false},
    {AreaParent::kFiles, "update", "files.update.root", "/data/update", true},
    {AreaParent::kFiles, "syslog", "files.syslog.root", "/var/log", false},
    {AreaParent::kFiles, "applog", "files.applog.root", "/data/log", false},
};

}  // namespace

// The tree members stay null until Build(), so Ethernet() returns a null pointer before then.
ResourceLayout::ResourceLayout(log4cpp::Category& log, PropertyStoreFile& store, platform::IPlatform::Ptr platform)
    : log_(log), store_(store), platform_(std::move(platform)) {}

ResourceLayout::~ResourceLayout() {
  // The holders of callbacks into this layout (save trigger, validators) go while the
  // store and the other members still exist; the web server that called them has stopped.
  api_root_.reset();
  // Dropping the root gives up only the tree's references. The layout holds its own to the file
  // managers, the two network devices and the device manager, so each of these has to be released
  // here too.
  file_managers_.clear();
  can0_.reset();
  eth0_.reset();
  device_manager_.reset();
}

// The result depends on the directory step alone. A stored device manager that cannot be loaded is
// handled in LoadDeviceManager() and does not turn it to false.
bool ResourceLayout::Build(platform::IProgramOptions& options, boost::asio::io_service& io_service,
                           const std::shared_ptr<domain::CanBus>& field_bus,
                           const std::shared_ptr<domain::ILogClient>& log_client,
                           const std::shared_ptr<domain::ILoopObserver>& loop_observer) {
  const fs::path network_config_dir = fs::absolute(kNetworkConfigDir);
  try {
    // This overload of exists() throws when the state of the path cannot be determined, for
    // instance when a parent directory may not be searched; the catch below turns that into false.
    if (!fs::exists(network_config_dir)) {
      log_.info(std::string("SetupResources") + ": Creating '" + kNetworkConfigDir + "'");
      boost::system::error_code ec;
      // Missing parent directories are made as well. With ec passed, a failed creation is reported
      // there instead of thrown, so it gets its own error line and not the one for unknown
      // exceptions.
      fs::create_directories(network_config_dir, ec);
      if (ec) {
        log_.error(std::string("SetupResources") + ": Failed to create '" + kNetworkConfigDir + "'");
        return false;
      }
    } else {
      OSTREL_DEBUG(log_, "SetupResources" << ": '" << kNetworkConfigDir << "' already exists");
    }
  } catch (...) {
    log_.fatal(std::string("SetupResources") + ": Unknown exception while creating network config-directory!");
    return false;
  }

  api_root_ = remoteitf::Resource::Create("api");
  const remoteitf::Resource::Ptr v1 = api_root_->CreateChild("v1");
  AddSubtrees(v1, options, io_service, field_bus, log_client, loop_observer);
  return true;
}

// The holders of the callbacks bound here (device manager, reboot node, file managers)
// are part of the tree, which the layout owns; API requests reach them only while
// the web server runs, and it is stopped before the layout goes.
void ResourceLayout::AddSubtrees(const remoteitf::Resource::Ptr& v1, platform::IProgramOptions& options,
                                 boost::asio::io_service& io_service,
                                 const std::shared_ptr<domain::CanBus>& field_bus,
                                 const std::shared_ptr<domain::ILogClient>& log_client,
                                 const std::shared_ptr<domain::ILoopObserver>& loop_observer) {
  const std::string errlist_dir = options.GetOptionValue<std::string>("errlist.dir", kDefaultErrorListDir);
  // The trigger looks up device_manager_ at each call, not when it is made, so it can be passed to
  // the very device manager it will save. Called before that pointer is set, it hands a null
  // pointer to Save(), which then writes nothing.
  const persistency::Persistable::SaveTrigger save_trigger = [this]() { store_.Save(device_manager_.get()); };

  // Has to run before the next line, which hangs device_manager_ into the tree; the pointer is
  // null until this call sets it.
  LoadDeviceManager(save_trigger, errlist_dir, io_service, field_bus, log_client, loop_observer);
  v1->AddChild(device_manager_);
  AddSystem(v1);
  AddFiles(v1, options, log_client);
}

void ResourceLayout::AddSystem(const remoteitf::Resource::Ptr& v1) {
  const remoteitf::Resource::Ptr system = v1->CreateChild("system");
  const remoteitf::Resource::Ptr ops = system->CreateChild("ops");
  ops->AddChild(remoteitf::Redirector::Create(
      "reboot",
      [this](const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
        Reboot(params, p_out);
      },
      &remoteitf::NotImplementedOperation, &remoteitf::NotImplementedOperation, &remoteitf::NotImplementedOperation));
  const remoteitf::Resource::Ptr network = system->CreateChild("network");
  system->AddChild(domain::DateTime::Create("datetime", platform_));
  const remoteitf::Resource::Ptr devices = network->CreateChild("devices");
  // Kept as a member besides the tree's reference because Ethernet() hands out its raw pointer.
  eth0_ = domain::NetworkDevice::Create("eth0", platform_);
  devices->AddChild(eth0_);
  can0_ = domain::CanDevice::Create("can0", platform_);
  devices->AddChild(can0_);
}

void ResourceLayout::AddFiles(const remoteitf::Resource::Ptr& v1, platform::IProgramOptions& options,
                              const std::shared_ptr<domain::ILogClient>& log_client) {
  const remoteitf::Resource::Ptr files = v1->CreateChild("files");
  const remoteitf::Resource::Ptr config = files->CreateChild("config");
  const domain::FileManager::FileValidator file_validator = [this](std::string item, unsigned long long size) {
    LogFileValidation(item, size);
    return domain::ValidateFileName(item, size);
  };
  // Adds error lines for a wrong name or size, then passes the status on unchanged; the decision
  // itself is made in ValidateUpdateAreaItem().
  const domain::FileManager::FileValidator update_validator = [this](std::string item, unsigned long long size) {
    LogFileValidation(item, size);
    const domain::FileManager::ValidationStatus status = domain::ValidateUpdateAreaItem(item, size);
    if (status == domain::FileManager::INVALID_NAME) {
      log_.error("UpdateValidator: name of update-image '" + item + "' is invalid; should be 'update.img'");
    } else if (status == domain::FileManager::INVALID_SIZE) {
      log_.error("UpdateValidator: size of update-image '" + item + "' is invalid; should be less than 100MB");
    }
    return status;
  };
  const domain::FileManager::SystemValidator system_validator = [this](fs::path root, unsigned long long size) {
    OSTREL_DEBUG(log_, "SystemValidator called: root path is " << root);  // quoted, '&' escapes
    return domain::ValidateAreaRoot(root, size);
  };
  file_managers_.clear();
  for (const FileArea& area : kFileAreas) {
    // A relative path in the option is resolved against the working directory at the time of
    // Build().
    const fs::path root = fs::absolute(options.GetOptionValue<std::string>(area.root_option, area.default_root));
    file_managers_.push_back(domain::FileManager::Create(area.id, root,
                                                         area.update_image ? update_validator : file_validator,
                                                         system_validator, log_client));
    (area.parent == AreaParent::kConfig ? config : files)->AddChild(file_managers_.back());
  }
}

void ResourceLayout::LoadDeviceManager(const persistency::Persistable::SaveTrigger& save_trigger,
                                       const std::string& errlist_dir, boost::asio::io_service& io_service,
                                       const std::shared_ptr<domain::CanBus>& field_bus,
                                       const std::shared_ptr<domain::ILogClient>& log_client,
                                       const std::shared_ptr<domain::ILoopObserver>& loop_observer) {
  // A reference to the store's own tree, not a copy: the erase further down changes what the store
  // holds.
  boost::property_tree::ptree& stored = store_.Data();
  // Captures the parameters by reference, so it must not be kept beyond this call.
  const auto create_empty = [&] {
    device_manager_ =
        domain::DeviceManager::Create("devicemanager", save_trigger, field_bus, io_service, log_client, errlist_dir,
                                      loop_observer);
  };
  // True when the tree has no entries at all, as when the store starts empty.
  if (stored.empty()) {
    log_.debug("Creating default devicemanager...");
    create_empty();
    return;
  }
  if (!stored.get_child_optional("devicemanager")) {
    // Entries of something else are kept and written back with the next save.
    log_.info("SetupResources: The property store holds no devicemanager; starting without stored devices");
    create_empty();
    return;
  }

  log_.debug("Loading devicemanager from property_tree...");
  std::string failure;
  // device_manager_ is assigned only if the creation returns, so after an exception it is as it
  // was before, and the code below the handlers has to fill it.
  try {
    device_manager_ = domain::DeviceManager::CreateFromPropertyTree(stored, save_trigger, field_bus, io_service,
                                                                    log_client, errlist_dir, loop_observer);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (const generic::Exception& e) {
    failure = e.What();
  }
  log_.error("SetupResources: Cannot load the stored devicemanager: " + failure);
  // The file as it was is kept aside; the store goes on with everything else it
  // holds and an empty device manager, written at once so that the next start finds
  // a readable store.
  store_.SetDamagedAside();
  // Removes only the direct children of that name; other entries of the store stay and are part of
  // the save below.
  stored.erase("devicemanager");
  create_empty();
  // The empty device manager has to be in place by now, because the trigger saves whatever
  // device_manager_ points to. Save() throws when the file cannot be written; that is only logged,
  // so the run goes on with the empty device manager in memory.
  try {
    save_trigger();
  } catch (const std::exception& e) {
    log_.error(std::string("SetupResources: ") + e.what());
  }
}

void ResourceLayout::Reboot(const std::vector<remoteitf::CallParameter>& /*params*/,
                            remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "Reboot");
  // The answer is prepared before the platform is asked to reboot, so p_out is already filled in
  // when that call is made.
  remoteitf::PrepareTreeResult(p_out);
  platform_->Reboot();
}

void ResourceLayout::LogFileValidation(const std::string& item, unsigned long long size) {
  OSTREL_DEBUG(log_, "FileValidator called: item name is " << item << " with size " << size);
}
