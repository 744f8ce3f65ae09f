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

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/IPlatform.h"
#include "platform/IProgramOptions.h"
#include "remoteitf/Generic.h"
#include "remoteitf/Resource.h"

class CivetServer;

namespace log4cpp {
class Category;
}
namespace restapi {
class RESTRequestHandler;
}
// Services created by the later set-up steps (property store, CAN, data logging,
// resource subtrees); declared here so the members keep their place.
namespace persistency {
class PropertyStore;
}
namespace platform {
class SocketCanIO;
}
namespace domain {
class CanBus;
class DeviceManager;
class ILogClient;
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

 private:
  Application(int argc, char* argv[]);

  // 0 on success, 1 when only the usage was printed, 2 on failure.
  int Setup();
  int SetupCore();
  int SetupWebserver();
  int SetupPropertyStore();
  int SetupCan();
  int SetupDatalogging();
  int SetupResources();
  // Builds the device manager, system and files subtrees below v1; 0 or 2.
  int SetupResourceSubtrees(const remoteitf::Resource::Ptr& v1);

  void Cleanup();
  void CleanupResources();
  void CleanupDatalogging();
  void CleanupCan();
  void CleanupPropertyStore();
  void CleanupWebserver();
  void CleanupCore();

  // Reads exit requests of signal handlers on the event loop.
  void WatchSignalExitRequests();

  int argc_;
  char** argv_;
  platform::IPlatform::Ptr platform_;
  platform::IProgramOptions::Ptr options_;
  log4cpp::Category& logger_;
  std::string document_root_;
  std::shared_ptr<CivetServer> web_server_;
  std::shared_ptr<persistency::PropertyStore> property_store_;
  boost::asio::io_service io_service_;
  std::shared_ptr<platform::SocketCanIO> can_io_;
  std::shared_ptr<domain::CanBus> field_bus_;
  // Deleted explicitly after the web server, which calls it until it is stopped.
  std::unique_ptr<restapi::RESTRequestHandler> rest_handler_;
  std::shared_ptr<domain::DeviceManager> device_manager_;
  // Serialises saves of the property store (main thread and web server workers).
  std::recursive_mutex save_lock_;
  // Written by Exit() on any thread, read by Run() on the main thread.
  std::atomic<generic::ExitStatus> exit_status_{generic::ERROR_RUN};
  std::shared_ptr<domain::ILogClient> log_client_;
  std::shared_ptr<domain::QuendoFieldBusDevice> box_node_;
  remoteitf::Resource::Ptr api_root_;

  // After io_service_: closed before the loop is destroyed.
  boost::asio::posix::stream_descriptor signal_exit_requests_;
  unsigned char signal_exit_request_ = 0;
};
