#include "application/Application.h"

#include <fcntl.h>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <boost/asio/buffer.hpp>
#include <boost/filesystem.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include "application/NetworkChangeLimit.h"
#include "application/SignalExitChannel.h"
#include "application/LoopFaultWatch.h"
#include "domain/box/QuendoFieldBusDevice.h"
#include "domain/events/EventCenter.h"
#include "domain/events/EventSink.h"
#include "domain/events/EventsApi.h"
#include "domain/export/GraphiteClient.h"
#include "domain/export/Metrics.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/history/GraphiteCatchUp.h"
#include "domain/history/HistoryRecorder.h"
#include "platform/ConfigFileError.h"
#include "platform/can/CanBusIOFactory.h"
#include "restapi/SessionResource.h"
#include "util/BoxCounters.h"
#include "util/LogRepeatSummaries.h"
#include "util/Util.h"

const std::map<generic::ExitStatus, std::string> gExitCodeStrings = {
    {generic::GOOD, "GOOD"},
    {generic::RESTART, "RESTART"},
    {generic::ERROR_SETUP, "ERROR_SETUP"},
    {generic::ERROR_RUN, "ERROR_RUN"},
    {generic::ERROR_USER, "ERROR_USER"},
    {generic::ERROR_CONFIG, "ERROR_CONFIG"},
};

namespace {

const char* const kDefaultConfigFile = "/etc/ostrelserver/ostrelserver.conf";
const char* const kDefaultLogConfigFile = "/etc/ostrelserver/log.conf";
const char* const kDefaultHistoryDir = "/data/history";

// The box's identity on the field bus.
const unsigned char kBoxVendorId = 5;
const unsigned char kBoxDeviceType = 2;
const unsigned char kBoxDeviceId = domain::QuendoFieldBusMessage::BOX_DEVICE_ID;
const unsigned char kBoxSwVersionMajor = 1;
const unsigned char kBoxSwVersionMinor = 5;
const unsigned char kBoxStatus = 0;

}  // namespace

Application::Ptr Application::Create(int argc, char* argv[]) {
  return Ptr(new Application(argc, argv));
}

Application::Application(int argc, char* argv[])
    : argc_(argc),
      argv_(argv),
      logger_(log4cpp::Category::getInstance("Application")),
      web_server_(logger_),
      store_(logger_),
      box_requests_(logger_, NetworkChangeLimit::OfTheBus()),
      signal_exit_requests_(io_service_) {}

Application::~Application() {
  // Run() left by an exception never reached Cleanup(): the same tear-down, without its
  // log lines. After Cleanup() it finds nothing left to release.
  TearDown(false);
  // Then the holders of callbacks into the layout and the store (save trigger,
  // validators), while the save lock and the other members still exist; the web server
  // that called them has stopped.
  resources_.reset();
}

generic::ExitStatus Application::Run() {
  exit_status_ = generic::ERROR_RUN;
  generic::ExitStatus result;

  const SetupResult setup = Setup();
  if (setup == SetupResult::kUsageOnly) {
    result = generic::GOOD;
  } else if (setup == SetupResult::kUnusableConfig) {
    result = generic::ERROR_CONFIG;
  } else if (setup != SetupResult::kDone) {
    result = generic::ERROR_SETUP;
  } else {
    std::ostringstream ports;
    for (int port : web_server_.ListeningPorts()) {
      ports << " " << port;
    }
    logger_.info("Server running on port(s): " + ports.str() + ", serving files in " + web_server_.DocumentRoot() +
                 ", 'api' on " + WebServer::kApiBaseUrl);

    // The watch is pending work of its own: the loop waits for an exit request even
    // while no other service has anything scheduled.
    WatchSignalExitRequests();
    boost::system::error_code ec;
    io_service_.run(ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    boost::system::error_code ignored;
    signal_exit_requests_.close(ignored);
    result = exit_status_;
  }

  Cleanup();
  return result;
}

void Application::Exit(generic::ExitStatus status) {
  logger_.info("Application exit requested...");
  exit_status_ = status;
  io_service_.stop();
}

void Application::WatchSignalExitRequests() {
  if (!signal_exit_requests_.is_open()) {
    const int channel = SignalExitChannel::ReadDescriptor();
    if (channel < 0) {
      return;  // no channel (not started from main): nothing to watch
    }
    // Our own descriptor, so that closing it leaves the process-wide channel intact.
    const int fd = ::fcntl(channel, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      logger_.error(std::string("WatchSignalExitRequests: cannot watch signal exit requests: ") +
                    std::strerror(errno));
      return;
    }
    signal_exit_requests_.assign(fd);
  }
  signal_exit_requests_.async_read_some(
      boost::asio::buffer(&signal_exit_request_, 1),
      [this](const boost::system::error_code& ec, std::size_t bytes) {
        if (ec) {
          return;  // closed at the end of the run
        }
        if (bytes == 1) {
          Exit(static_cast<generic::ExitStatus>(signal_exit_request_));
        }
        WatchSignalExitRequests();
      });
}

boost::property_tree::ptree Application::GetDefaultValues() {
  boost::property_tree::ptree defaults;
  WebServer::PutDefaultValues(defaults);
  defaults.put("fieldbus.timeout", 10);
  return defaults;
}

void Application::PrintUsage() {
  const char* program = (argc_ > 0 && argv_ != nullptr && argv_[0] != nullptr) ? argv_[0] : "ostrelserver";
  std::cout << "\n"
            << "Usage: " << program << " OPTIONS\n"
            << "\n"
            << "  --usage                     Print this usage\n"
            << "  --help                      Print this usage\n"
            << "  --config                    Specify the location of the config file\n"
            << "  --logconf                   Path to the configfile for logging\n"
            << "  --server.docroot            Specify the document root of the server\n"
            << "  --server.listen             Specify the listen port for the server\n"
            << "  --fieldbus.timeout          Specify the timeout for synchronous read in milliseconds\n"
            << "  --files.config.user.root    Specify the root directory for user config files\n"
            << "  --files.config.system.root  Specify the root directory for user config files\n"
            << "  --errlist.dir               Specify the directory for storing error lists\n"
            << "  --platform.canbus.0.emulation  Specify the directory of an emulated CAN bus "
               "(machines without SocketCAN)\n"
            << std::endl;
}

std::string Application::ExitCodeString(generic::ExitStatus status) {
  const auto it = gExitCodeStrings.find(status);
  return it == gExitCodeStrings.end() ? std::string() : it->second;
}

Application::SetupResult Application::Setup() {
  try {
    const SetupResult core = SetupCore();
    if (core != SetupResult::kDone) {
      return core;
    }
  } catch (const std::exception& e) {
    std::cerr << "Application::Setup: core setup failed!" << std::endl;
    std::cerr << "Application::Setup: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Application::Setup: core setup failed!" << std::endl;
  }
  // A failed logging configuration leaves the run usable; without the platform or
  // the option store no later step can work.
  if (!platform_ || !options_) {
    return SetupResult::kFailed;
  }

  // The services in the order they build on each other; Cleanup() releases them in reverse.
  static constexpr SetupResult (Application::*kSteps[])() = {
      &Application::SetupWebserver, &Application::SetupPropertyStore, &Application::SetupEvents,
      &Application::SetupCan,       &Application::SetupDatalogging,   &Application::SetupHistory,
      &Application::SetupResources,
  };
  for (const auto step : kSteps) {
    const SetupResult result = (this->*step)();
    if (result != SetupResult::kDone) {
      return result;
    }
  }
  return SetupResult::kDone;
}

Application::SetupResult Application::SetupCore() {
  std::weak_ptr<Application> weak_self = shared_from_this();
  platform_ = platform::CreatePlatform([weak_self](generic::ExitStatus status) {
    if (auto self = weak_self.lock()) {
      self->Exit(status);
    }
  });
  options_ = platform_->GetProgramOptions();
  options_->AddCmdLineOptions(argc_, argv_);

  if (argc_ == 1 || options_->HasOption("help") || options_->HasOption("usage")) {
    PrintUsage();
    return SetupResult::kUsageOnly;
  }

  try {
    options_->AddConfigFile(options_->GetOptionValue<std::string>("config", kDefaultConfigFile));
  } catch (const platform::ConfigFileError& e) {
    // Logging is configured by this very file: the message goes to the standard error
    // stream, which the service manager keeps.
    std::cerr << "Application::Setup: Cannot use the configuration file " << e.what() << std::endl;
    return SetupResult::kUnusableConfig;
  }
  options_->AddDefaultValues(GetDefaultValues());

  // log4cpp's configurator never deletes the appenders of an earlier configuration,
  // so every restart would keep another log file open: drop them first. Safe here
  // because no other thread of the process runs during core set-up.
  // The repeat summaries go first: they write what they hold back through the appenders.
  util::LogRepeatSummaries::Remove();
  log4cpp::Category::shutdownForced();
  const std::string log_config = options_->GetOptionValue<std::string>("logconf", kDefaultLogConfigFile);
  log4cpp::PropertyConfigurator::configure(log_config);
  util::LogRepeatSummaries::Install(log_config);

  logger_.info("Starting Quendo Ostrelbox Server");
  return SetupResult::kDone;
}

Application::SetupResult Application::SetupWebserver() {
  logger_.debug("Setting up webserver...");
  return web_server_.Start(*options_) ? SetupResult::kDone : SetupResult::kFailed;
}

Application::SetupResult Application::SetupPropertyStore() {
  logger_.debug("Setting up property_store...");
  return store_.Open(*options_) ? SetupResult::kDone : SetupResult::kFailed;
}

Application::SetupResult Application::SetupEvents() {
  logger_.debug("Setting up events...");
  domain::EventCenter::Settings settings;
  settings.dir = options_->GetOptionValue<std::string>("events.dir", settings.dir);
  settings.bus_silent = std::chrono::seconds(
      std::max(1, options_->GetOptionValue<int>("events.bus_silent", static_cast<int>(settings.bus_silent.count()))));
  // Asked on the event loop, which runs only while the port exists.
  events_ = std::make_shared<domain::EventCenter>(io_service_, settings,
                                                  [this] { return can_io_ && can_io_->IsBusLost(); });
  if (!events_->Start()) {
    // The box's work does not depend on its log: it runs without one (and without the
    // nodes of the log and the alarms) rather than not at all.
    logger_.error("SetupEvents: the event log cannot be opened; running without events and alarms");
    events_.reset();
    return SetupResult::kDone;
  }
  events_install_.reset(new domain::EventSinkInstall(*events_));
  loop_observers_->Add(std::make_shared<LoopFaultWatch>(*events_));
  events_->Application("app_started", std::string("The server started (version ") + OSTREL_VERSION + ").");
  return SetupResult::kDone;
}

Application::SetupResult Application::SetupCan() {
  logger_.debug("Setting up can-subsystem...");

  // SocketCAN on "platform.canbus.0.itfname" (default "can0"), or the emulated bus
  // when "platform.canbus.0.emulation" names one.
  can_io_ = platform::CreateCanBusIO(options_, io_service_);
  if (!can_io_) {
    return SetupResult::kFailed;
  }
  field_bus_ = domain::CanBus::Create(options_, can_io_);
  if (!field_bus_) {
    return SetupResult::kFailed;
  }
  if (!field_bus_->Start()) {
    return SetupResult::kFailed;
  }
  // The node and the application end together: the node is released in CleanupCan
  // (or the destructor), and its callbacks run only on the event loop of this run.
  box_node_ = domain::QuendoFieldBusDevice::Create(
      io_service_, field_bus_, kBoxVendorId, kBoxDeviceType, kBoxDeviceId, kBoxSwVersionMajor, kBoxSwVersionMinor,
      kBoxStatus,
      [this](unsigned short identifier, unsigned char control_loop, std::vector<uint8_t> payload) {
        return OnBoxRequest(identifier, control_loop, payload);
      },
      [this]() { OnBoxAlive(); });
  return SetupResult::kDone;
}

Application::SetupResult Application::SetupDatalogging() {
  logger_.debug("Setting up datalogging to graphite...");
  log_client_ = domain::GraphiteClient::Create(options_, io_service_);
  return log_client_ ? SetupResult::kDone : SetupResult::kFailed;
}

Application::SetupResult Application::SetupHistory() {
  logger_.debug("Setting up history...");
  domain::HistoryRecorder::Settings settings;
  const std::string dir = options_->GetOptionValue<std::string>("history.dir", kDefaultHistoryDir);
  settings.path = (boost::filesystem::path(dir) / "history.db").string();
  // Whole hours and days, at least the hour the raw answers promise.
  settings.depth.raw_seconds = 3600 * std::max(1L, options_->GetOptionValue<long>("history.raw.hours", 2));
  settings.depth.minute_seconds = 86400 * std::max(1L, options_->GetOptionValue<long>("history.minute.days", 7));
  settings.flush = std::chrono::seconds(std::max(1L, options_->GetOptionValue<long>("history.flush.seconds", 30)));
  boost::system::error_code ec;
  boost::filesystem::create_directories(dir, ec);
  history_ = std::make_shared<domain::HistoryRecorder>(settings);
  if (!history_->Start()) {
    // The box serves its present without its past rather than not at all.
    logger_.error("SetupHistory: Running without a history of the control loops");
    history_.reset();
    return SetupResult::kDone;
  }
  loop_observers_->Add(history_);

  const auto graphite = std::dynamic_pointer_cast<domain::GraphiteClient>(log_client_);
  if (graphite) {
    domain::GraphiteCatchUp::Settings pace;
    pace.batch_lines = std::max(1UL, options_->GetOptionValue<unsigned long>("history.catchup.batch", 50));
    pace.batch_interval =
        std::chrono::milliseconds(std::max(1L, options_->GetOptionValue<long>("history.catchup.interval_ms", 100)));
    catch_up_.reset(new domain::GraphiteCatchUp(
        history_, log_client_, [this](std::function<void()> send) { io_service_.post(std::move(send)); }, pace));
    domain::GraphiteCatchUp* catch_up = catch_up_.get();
    graphite->SetGapHandler([catch_up](const boost::posix_time::ptime& from, const boost::posix_time::ptime& to) {
      catch_up->OnGap(util::PTimeToTimeT(from), util::PTimeToTimeT(to));
    });
    catch_up_->Start();
  }
  return SetupResult::kDone;
}

Application::SetupResult Application::SetupResources() {
  logger_.debug("Setting up resources...");

  resources_.reset(new ResourceLayout(logger_, store_, platform_));
  if (!resources_->Build(*options_, io_service_, field_bus_, log_client_, loop_observers_)) {
    return SetupResult::kFailed;
  }
  // Beside the listed nodes, left out of v1's listing.
  const auto v1 = std::dynamic_pointer_cast<remoteitf::Resource>(resources_->Root()->GetChildByID("v1"));
  if (events_) {
    domain::EventsApi::AddTo(*v1, events_);
  }
  v1->AddUnlistedChild(restapi::SessionResource::Create(web_server_.Access()));

  // Last: from here on API requests reach the tree.
  web_server_.ServeApi(resources_->Root());
  return SetupMetrics();
}

Application::SetupResult Application::SetupMetrics() {
  domain::MetricsSources sources;
  sources.devices = resources_->Devices();
  sources.bus = field_bus_;
  sources.port = can_io_;
  sources.version = OSTREL_VERSION;
  const std::weak_ptr<domain::EventCenter> events = events_;
  const bool served = web_server_.ServeMetrics(*options_, [sources, events](util::PrometheusText& out) {
    domain::WriteMetrics(sources, util::Counters(), boost::posix_time::microsec_clock::local_time(), out);
    if (const auto center = events.lock()) center->WriteMetrics(out);
  });
  return served ? SetupResult::kDone : SetupResult::kFailed;
}

domain::NetworkDevice* Application::Ethernet() const { return resources_ ? resources_->Ethernet() : nullptr; }

std::vector<uint8_t> Application::OnBoxRequest(unsigned short identifier, unsigned char control_loop,
                                               const std::vector<uint8_t>& payload) {
  return box_requests_.Answer(Ethernet(), identifier, control_loop, payload);
}

void Application::OnBoxAlive() { leds_.ShowHealth(platform_, {Ethernet(), field_bus_.get(), can_io_.get()}); }

void Application::Cleanup() {
  logger_.info("Shuting down Quendo Ostrelbox Server");
  TearDown(true);
}

void Application::TearDown(bool log) {
  // The one order of the tear-down: services that others still use go last, the web server
  // (whose workers may be inside the tree until it stops) just before the platform.
  static const struct {
    log4cpp::Priority::Value priority;
    const char* text;
    void (Application::*release)();
  } kSteps[] = {
      {log4cpp::Priority::DEBUG, "Finishing API requests...", &Application::FinishRequests},
      {log4cpp::Priority::DEBUG, "Cleaning up resources...", &Application::CleanupResources},
      {log4cpp::Priority::DEBUG, "Cleaning up history...", &Application::CleanupHistory},
      {log4cpp::Priority::DEBUG, "Cleaning up graphite data-logging...", &Application::CleanupDatalogging},
      {log4cpp::Priority::DEBUG, "Cleaning up can-subsystem...", &Application::CleanupCan},
      {log4cpp::Priority::DEBUG, "Cleaning up events...", &Application::CleanupEvents},
      {log4cpp::Priority::DEBUG, "Cleaning up property_store...", &Application::CleanupPropertyStore},
      {log4cpp::Priority::DEBUG, "Cleaning up webserver...", &Application::CleanupWebserver},
      {log4cpp::Priority::INFO, "Cleaning up core...", &Application::CleanupCore},
  };
  for (const auto& step : kSteps) {
    if (log) {
      logger_.log(step.priority, "%s", step.text);
    }
    (this->*step.release)();
  }
}

void Application::FinishRequests() {
  // The request that asked for a restart is still writing its answer; 2 s covers that
  // on the board (the settings answer is read back from the platform) without letting an
  // exchange with a silent device hold the restart for its full 10 s.
  web_server_.Drain(std::chrono::seconds(2));
}

void Application::CleanupResources() {
  // The nodes are released with the application: workers may still be inside them
  // until the web server has stopped.
}

void Application::CleanupHistory() {
  if (const auto graphite = std::dynamic_pointer_cast<domain::GraphiteClient>(log_client_)) {
    graphite->SetGapHandler(nullptr);
  }
  catch_up_.reset();
  // The nodes and the loops keep the recorder until the tree goes; stopped here, it
  // has written its last samples and answers from nothing.
  if (history_) {
    history_->Stop();
  }
}

void Application::CleanupDatalogging() { log_client_.reset(); }

void Application::CleanupCan() {
  box_node_.reset();
  leds_.Stop();
  if (field_bus_) {
    field_bus_->Stop();
  }
  field_bus_.reset();
  can_io_.reset();
}

void Application::CleanupEvents() {
  if (!events_) {
    return;
  }
  // The bus service has stopped: nothing reports any more but this.
  if (exit_status_ == generic::RESTART) {
    events_->Application("app_restarting", "The server restarts.");
  } else {
    events_->Application("app_stopped", "The server stopped.");
  }
  events_install_.reset();
  events_->Stop();
  events_.reset();
}

void Application::CleanupPropertyStore() { store_.Close(); }

void Application::CleanupWebserver() { web_server_.Stop(); }

void Application::CleanupCore() {
  options_.reset();
  platform_.reset();
  // Its timer is a thread: the pause between two runs has none (the restart loop's
  // sleep is the process's only thread).
  util::LogRepeatSummaries::Remove();
}
