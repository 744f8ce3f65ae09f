#include "application/Application.h"

#include <CivetServer.h>
#include <fcntl.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <boost/asio/buffer.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include "application/SignalExitChannel.h"
#include "restapi/RESTRequestHandler.h"

namespace fs = boost::filesystem;

const std::map<generic::ExitStatus, std::string> gExitCodeStrings = {
    {generic::GOOD, "GOOD"},
    {generic::RESTART, "RESTART"},
    {generic::ERROR_SETUP, "ERROR_SETUP"},
    {generic::ERROR_RUN, "ERROR_RUN"},
    {generic::ERROR_USER, "ERROR_USER"},
};

namespace {

const char* const kDefaultConfigFile = "/etc/ostrelserver/ostrelserver.conf";
const char* const kDefaultLogConfigFile = "/etc/ostrelserver/log.conf";
const char* const kDefaultDocumentRoot = "/data/www";
const char* const kDefaultListeningPorts = "8080";
const char* const kNetworkConfigDir = "/etc/network/interfaces.d";
const char* const kApiBaseUrl = "/api/";
const char* const kApiUrlPattern = "/api$|/api/**";

}  // namespace

Application::Ptr Application::Create(int argc, char* argv[]) {
  return Ptr(new Application(argc, argv));
}

Application::Application(int argc, char* argv[])
    : argc_(argc),
      argv_(argv),
      logger_(log4cpp::Category::getInstance("Application")),
      signal_exit_requests_(io_service_) {}

Application::~Application() {
  // The web server calls the REST handler until it is stopped; release it first
  // even when Run() was left by an exception and Cleanup() never ran.
  web_server_.reset();
  rest_handler_.reset();
}

generic::ExitStatus Application::Run() {
  exit_status_ = generic::ERROR_RUN;
  generic::ExitStatus result;

  const int setup = Setup();
  if (setup == 1) {
    result = generic::GOOD;
  } else if (setup != 0) {
    result = generic::ERROR_SETUP;
  } else {
    std::ostringstream ports;
    for (int port : web_server_->getListeningPorts()) {
      ports << " " << port;
    }
    logger_.info("Server running on port(s): " + ports.str() + ", serving files in " + document_root_ +
                 ", 'api' on " + kApiBaseUrl);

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
  defaults.put("server.docroot", kDefaultDocumentRoot);
  defaults.put("server.listen", 8080);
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

int Application::Setup() {
  try {
    const int core = SetupCore();
    if (core != 0) {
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
    return 2;
  }

  int result = SetupWebserver();
  if (result == 0) result = SetupPropertyStore();
  if (result == 0) result = SetupCan();
  if (result == 0) result = SetupDatalogging();
  if (result == 0) result = SetupResources();
  return result;
}

int Application::SetupCore() {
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
    return 1;
  }

  options_->AddJsonFile(options_->GetOptionValue<std::string>("config", kDefaultConfigFile));
  options_->AddDefaultValues(GetDefaultValues());

  // log4cpp's configurator never deletes the appenders of an earlier configuration,
  // so every restart would keep another log file open: drop them first. Safe here
  // because no other thread of the process runs during core set-up.
  log4cpp::Category::shutdownForced();
  log4cpp::PropertyConfigurator::configure(
      options_->GetOptionValue<std::string>("logconf", kDefaultLogConfigFile));

  logger_.info("Starting Quendo Ostrelbox Server");
  return 0;
}

int Application::SetupWebserver() {
  logger_.debug("Setting up webserver...");

  document_root_ =
      fs::absolute(options_->GetOptionValue<std::string>("server.docroot", kDefaultDocumentRoot)).string();
  const std::string ports = options_->GetOptionValue<std::string>("server.listen", kDefaultListeningPorts);

  const std::vector<std::string> civet_options = {
      "document_root", document_root_,
      "listening_ports", ports,
  };
  try {
    web_server_ = std::make_shared<CivetServer>(civet_options);
  } catch (const CivetException& e) {
    // Typically the port is taken; the restart loop tries again.
    logger_.error("SetupWebserver: Failed to start webserver on port(s) '" + ports + "': " + e.what());
  }
  return web_server_ ? 0 : 2;
}

// Filled by the service assembly: property store in the option's directory.
int Application::SetupPropertyStore() { return 0; }

// Filled by the service assembly: SocketCAN port, field bus and the box's own bus node.
int Application::SetupCan() { return 0; }

// Filled by the service assembly: Graphite log client.
int Application::SetupDatalogging() { return 0; }

int Application::SetupResources() {
  logger_.debug("Setting up resources...");

  const fs::path network_config_dir = fs::absolute(kNetworkConfigDir);
  try {
    if (!fs::exists(network_config_dir)) {
      logger_.info(std::string("SetupResources") + ": Creating '" + kNetworkConfigDir + "'");
      boost::system::error_code ec;
      fs::create_directories(network_config_dir, ec);
      if (ec) {
        logger_.error(std::string("SetupResources") + ": Failed to create '" + kNetworkConfigDir + "'");
        return 2;
      }
    } else if (logger_.isDebugEnabled()) {
      logger_.debug(std::string("SetupResources") + ": '" + kNetworkConfigDir + "' already exists");
    }
  } catch (...) {
    logger_.fatal(std::string("SetupResources") + ": Unknown exception while creating network config-directory!");
    return 2;
  }

  api_root_ = remoteitf::Resource::Create("api");
  const remoteitf::Resource::Ptr v1 = api_root_->CreateChild("v1");

  const int subtrees = SetupResourceSubtrees(v1);
  if (subtrees != 0) {
    return subtrees;
  }

  // Last: from here on API requests reach the tree.
  rest_handler_.reset(new restapi::RESTRequestHandler(kApiBaseUrl, api_root_));
  web_server_->addHandler(kApiUrlPattern, rest_handler_.get());
  return 0;
}

// Filled by the service assembly: devicemanager, system and files below v1.
int Application::SetupResourceSubtrees(const remoteitf::Resource::Ptr& /*v1*/) { return 0; }

void Application::Cleanup() {
  logger_.info("Shuting down Quendo Ostrelbox Server");
  CleanupResources();
  CleanupDatalogging();
  CleanupCan();
  CleanupPropertyStore();
  CleanupWebserver();
  CleanupCore();
}

void Application::CleanupResources() {
  // The nodes are released with the application: workers may still be inside them
  // until the web server has stopped.
  logger_.debug("Cleaning up resources...");
}

// Filled by the service assembly: releases the log client.
void Application::CleanupDatalogging() {}

// Filled by the service assembly: box node, field bus (Stop), CAN port.
void Application::CleanupCan() {}

// Filled by the service assembly: releases the property store.
void Application::CleanupPropertyStore() {}

void Application::CleanupWebserver() {
  logger_.debug("Cleaning up webserver...");
  web_server_.reset();  // stops the server and joins its worker threads
  rest_handler_.reset();
}

void Application::CleanupCore() {
  logger_.info("Cleaning up core...");
  options_.reset();
  platform_.reset();
}
