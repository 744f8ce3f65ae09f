#pragma once
// The server of one run: owns every service and the event loop, sets them up in a
// fixed order, runs the loop on the calling (main) thread until an exit is
// requested, and tears everything down in reverse order.
//
// Threads: the main thread runs Run() and therefore every set-up and clean-up step
// and every handler of the event loop. The web server's worker threads run the REST
// handler and through it the resource operations. Exit() is the only member meant
// for other threads (workers, via the platform's exit callback); signal handlers
// reach it through SignalExitChannel.

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/settings/FileManager.h"
#include "persistency/Persistable.h"
#include "platform/can/ICanBusIO.h"
#include "platform/IPlatform.h"
#include "platform/IProgramOptions.h"
#include "remoteitf/Generic.h"
#include "remoteitf/Resource.h"
#include "restapi/AccessPolicy.h"

class CivetServer;

namespace log4cpp {
class Category;
}
namespace restapi {
class MetricsHandler;
class RESTRequestHandler;
}
namespace persistency {
class PropertyStore;
}
namespace domain {
class CanBus;
class CanDevice;
class DeviceManager;
class ILogClient;
class NetworkDevice;
class QuendoFieldBusDevice;
}  // namespace domain

// Names of the exit statuses, built once at program start; ERROR_MEMORY has none.
extern const std::map<generic::ExitStatus, std::string> gExitCodeStrings;

class Application : public std::enable_shared_from_this<Application>, private boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<Application>;

  static Ptr Create(int argc, char* argv[]);
  virtual ~Application();

  // Sets up, runs the event loop, cleans up; GOOD when only the usage was printed.
  generic::ExitStatus Run();

  // Records status as the result of the run and stops the event loop (a loop that
  // has not started yet returns at once). Safe from any thread, not from a signal
  // handler (it logs).
  void Exit(generic::ExitStatus status);

  // Built-in defaults, below the configuration file and the command line.
  static boost::property_tree::ptree GetDefaultValues();

  // Prints the usage text to the standard output.
  void PrintUsage();

  // Name of status from gExitCodeStrings; empty for a status without a name.
  static std::string ExitCodeString(generic::ExitStatus status);

  // The box's answers to the network requests addressed to its bus node:
  // (identifier, control loop, request payload) -> response payload. Event loop.
  std::vector<uint8_t> OstrelBoxDataCB(unsigned short identifier, unsigned char control_loop,
                                       std::vector<uint8_t> payload);
  // Shows the box's health on the status LEDs after each of its alive messages. Event loop.
  void OstrelboxAliveCB();

  // Writes the device manager into the property store; any thread, one save at a time.
  // Throws std::runtime_error when the file could not be written (it then keeps its
  // previous content).
  void OnSave();
  // GET on system/ops/reboot: an empty tree as the answer; asks the platform to reboot.
  void Reboot(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);

 private:
  Application(int argc, char* argv[]);

  // What a set-up step reports; the numbers are the ones set-up has always returned.
  enum class SetupResult : int { kDone = 0, kUsageOnly = 1, kFailed = 2 };

  // Every step but SetupCore is kDone or kFailed; kUsageOnly when only the usage was printed.
  SetupResult Setup();
  SetupResult SetupCore();
  SetupResult SetupWebserver();
  std::string ListeningPorts();
  bool LoadOpenSslForCivetweb();
  std::vector<std::string> ListOption(const std::string& key);
  restapi::AccessPolicy::Login LoginSettings();
  SetupResult SetupPropertyStore();
  SetupResult SetupCan();
  SetupResult SetupDatalogging();
  SetupResult SetupResources();
  // The Prometheus metrics handler at "server.metrics.path" unless it is off.
  SetupResult SetupMetrics();
  // Builds the device manager, system and files subtrees below v1.
  SetupResult SetupResourceSubtrees(const remoteitf::Resource::Ptr& v1);
  // Sets device_manager_ from the property store: the stored devices, or none when
  // the store holds no device manager or one that cannot be loaded.
  void LoadDeviceManager(const persistency::Persistable::SaveTrigger& save_trigger, const std::string& errlist_dir);
  // Renames an unusable store file to a name that says so; logs the outcome.
  void SetDamagedStoreAside(const std::string& path);

  // Logs "Shuting down ..." and tears down with the log line of every step.
  void Cleanup();
  // Runs the clean-up steps below in their one order; each accepts services that were
  // never created or are already released.
  void TearDown(bool log);
  void CleanupResources();
  void CleanupDatalogging();
  void CleanupCan();
  void CleanupPropertyStore();
  void CleanupWebserver();
  void CleanupCore();

  // One per request kind of OstrelBoxDataCB: the set part (when the payload asks for
  // one), then the answer from the settings read back. Event loop, eth0_ set.
  std::vector<uint8_t> AnswerQuickInfo(const std::vector<uint8_t>& payload);
  std::vector<uint8_t> AnswerIPConfig1(const std::vector<uint8_t>& payload);
  void SetIPConfig1(const std::vector<uint8_t>& payload);
  std::vector<uint8_t> AnswerIPConfig2(const std::vector<uint8_t>& payload);
  void SetIPConfig2(const std::vector<uint8_t>& payload);

  // The debug line of the file validators; web-server workers.
  void LogFileValidation(const std::string& item, unsigned long long size);

  // Reads exit requests of signal handlers on the event loop.
  void WatchSignalExitRequests();

  int argc_;
  char** argv_;
  platform::IPlatform::Ptr platform_;
  platform::IProgramOptions::Ptr options_;
  log4cpp::Category& logger_;
  std::string document_root_;
  // The web server's user context: outlives it (declared before it).
  std::shared_ptr<restapi::AccessPolicy> access_policy_;
  std::shared_ptr<CivetServer> web_server_;
  std::shared_ptr<persistency::PropertyStore> property_store_;
  std::string property_store_path_;  // set during set-up, read-only afterwards
  boost::asio::io_service io_service_;
  // Ends the green LED's blink of the alive callback; event loop only.
  boost::asio::deadline_timer led_blink_timer_{io_service_};
  // The SocketCAN port, or the emulated bus on machines without SocketCAN.
  platform::ICanBusIO::Ptr can_io_;
  std::shared_ptr<domain::CanBus> field_bus_;
  // Deleted explicitly after the web server, which calls it until it is stopped.
  std::unique_ptr<restapi::RESTRequestHandler> rest_handler_;
  // Likewise; reads the device manager and the bus service through weak references.
  std::unique_ptr<restapi::MetricsHandler> metrics_handler_;
  std::shared_ptr<domain::DeviceManager> device_manager_;
  // Serialises saves of the property store (main thread and web server workers).
  std::recursive_mutex save_lock_;
  // Written by Exit() on any thread, read by Run() on the main thread.
  std::atomic<generic::ExitStatus> exit_status_{generic::ERROR_RUN};
  std::shared_ptr<domain::ILogClient> log_client_;
  std::shared_ptr<domain::QuendoFieldBusDevice> box_node_;
  remoteitf::Resource::Ptr api_root_;
  // Set during set-up, before the event loop and the API run; read by their handlers.
  std::shared_ptr<domain::NetworkDevice> eth0_;
  std::shared_ptr<domain::CanDevice> can0_;
  std::vector<std::shared_ptr<domain::FileManager>> file_managers_;

  // After io_service_: closed before the loop is destroyed.
  boost::asio::posix::stream_descriptor signal_exit_requests_;
  unsigned char signal_exit_request_ = 0;
};
