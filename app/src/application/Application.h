#pragma once
// The server of one run: owns every service and the event loop, sets them up in a
// fixed order, runs the loop on the calling (main) thread until an exit is
// requested, and tears everything down in reverse order.
//
// Threads: the main thread runs Run() and therefore every set-up and clean-up step
// and every handler of the event loop, among them the box node's callbacks
// (box_requests_, leds_). The web server's worker threads run the REST handler and
// through it the resource operations. Exit() is the only member meant for other
// threads (workers, via the platform's exit callback); signal handlers reach it
// through SignalExitChannel.

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "application/BoxNetworkRequests.h"
#include "application/LedPolicy.h"
#include "application/PropertyStoreFile.h"
#include "application/ResourceLayout.h"
#include "application/WebServer.h"
#include "domain/devices/LoopObservers.h"
#include "platform/can/ICanBusIO.h"
#include "platform/IPlatform.h"
#include "platform/IProgramOptions.h"
#include "remoteitf/Generic.h"

namespace log4cpp {
class Category;
}
namespace domain {
class CanBus;
class EventCenter;
class EventSinkInstall;
class GraphiteCatchUp;
class HistoryRecorder;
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

 private:
  Application(int argc, char* argv[]);

  // What a set-up step reports; the numbers are the ones set-up has always returned.
  enum class SetupResult : int { kDone = 0, kUsageOnly = 1, kFailed = 2, kUnusableConfig = 3 };

  // Every step but SetupCore is kDone or kFailed; kUsageOnly when only the usage was
  // printed, kUnusableConfig when the configuration file exists but cannot be used.
  SetupResult Setup();
  SetupResult SetupCore();
  SetupResult SetupWebserver();
  SetupResult SetupPropertyStore();
  // The event log and the alarms (domain/events): before the bus, whose devices report to them.
  SetupResult SetupEvents();
  SetupResult SetupCan();
  SetupResult SetupDatalogging();
  // The loops' history: its recorder among the loop observers, before the devices.
  SetupResult SetupHistory();
  SetupResult SetupResources();
  // The Prometheus metrics of the device manager and the bus service on the web server.
  SetupResult SetupMetrics();

  // Logs "Shuting down ..." and tears down with the log line of every step.
  void Cleanup();
  // Runs the clean-up steps below in their one order; each accepts services that were
  // never created or are already released.
  void TearDown(bool log);
  void FinishRequests();
  void CleanupResources();
  void CleanupHistory();
  void CleanupDatalogging();
  void CleanupCan();
  void CleanupEvents();
  void CleanupPropertyStore();
  void CleanupWebserver();
  void CleanupCore();

  // The box node's callbacks; event loop.
  std::vector<uint8_t> OnBoxRequest(unsigned short identifier, unsigned char control_loop,
                                    const std::vector<uint8_t>& payload);
  void OnBoxAlive();
  // The Ethernet device of the resource tree; null before it is built.
  domain::NetworkDevice* Ethernet() const;

  // Reads exit requests of signal handlers on the event loop.
  void WatchSignalExitRequests();

  int argc_;
  char** argv_;
  platform::IPlatform::Ptr platform_;
  platform::IProgramOptions::Ptr options_;
  log4cpp::Category& logger_;
  // Stopped (in the tear-down) before the tree its workers reach is released.
  WebServer web_server_;
  // Outlives resources_, whose save trigger writes into it.
  PropertyStoreFile store_;
  boost::asio::io_service io_service_;
  // After io_service_, which its timer uses. Shows the box's health after each alive
  // message of its node.
  LedPolicy leds_{io_service_};
  // The box's answers to the network requests addressed to its node.
  const BoxNetworkRequests box_requests_;
  // The SocketCAN port, or the emulated bus on machines without SocketCAN.
  platform::ICanBusIO::Ptr can_io_;
  std::shared_ptr<domain::CanBus> field_bus_;
  // Written by Exit() on any thread, read by Run() on the main thread.
  std::atomic<generic::ExitStatus> exit_status_{generic::ERROR_RUN};
  std::shared_ptr<domain::ILogClient> log_client_;
  // Filled by the set-up steps before the resources are built (the devices take it);
  // called on the event loop afterwards.
  const std::shared_ptr<domain::LoopObservers> loop_observers_ = std::make_shared<domain::LoopObservers>();
  // Writes on its own thread; stopped (its last samples written) in the tear-down.
  std::shared_ptr<domain::HistoryRecorder> history_;
  // Sends Graphite from the history what it missed; only with a Graphite client.
  std::unique_ptr<domain::GraphiteCatchUp> catch_up_;
  std::shared_ptr<domain::QuendoFieldBusDevice> box_node_;
  // After io_service_, which its watch uses; the tree's nodes hold it too. The install
  // makes it the sink of every wing until CleanupEvents.
  std::shared_ptr<domain::EventCenter> events_;
  std::unique_ptr<domain::EventSinkInstall> events_install_;
  // Set during set-up, before the event loop and the API run; read by their handlers.
  // Released by the destructor, after the web server has stopped and before the store.
  std::unique_ptr<ResourceLayout> resources_;

  // After io_service_: closed before the loop is destroyed.
  boost::asio::posix::stream_descriptor signal_exit_requests_;
  unsigned char signal_exit_request_ = 0;
};
