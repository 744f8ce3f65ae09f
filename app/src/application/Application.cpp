#include "application/Application.h"

#include <CivetServer.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "application/SignalExitChannel.h"
#include "domain/box/BoxHealth.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/settings/CanDevice.h"
#include "domain/settings/DateTime.h"
#include "domain/devices/DeviceManager.h"
#include "domain/settings/FileNameRules.h"
#include "domain/export/GraphiteClient.h"
#include "domain/export/Metrics.h"
#include "domain/settings/NetworkDevice.h"
#include "domain/box/QuendoFieldBusDevice.h"
#include "persistency/FileAside.h"
#include "persistency/PropertyStore.h"
#include "platform/can/CanBusIOFactory.h"
#include "restapi/AccessPolicy.h"
#include "restapi/MetricsHandler.h"
#include "restapi/RESTRequestHandler.h"
#include "util/BoxCounters.h"
#include "util/Util.h"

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
const char* const kApiPrefix = "/api";
const char* const kApiUrlPattern = "/api$|/api/**";
// The Prometheus metrics, outside the API; "server.metrics.path" moves them, "off"
// (or an empty value) turns them off.
const char* const kMetricsPathKey = "server.metrics.path";
const char* const kDefaultMetricsPath = "/metrics";
const char* const kMetricsOff = "off";
const char* const kMetricsPathCharacters = "/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
const char* const kDefaultStorePath = "/ostrelserver";
const char* const kDefaultStoreFile = "ostrel_pstore.xml";
const char* const kDefaultErrorListDir = "/data/errlist";

// The box's identity on the field bus.
const unsigned char kBoxVendorId = 5;
const unsigned char kBoxDeviceType = 2;
const unsigned char kBoxDeviceId = domain::QuendoFieldBusMessage::BOX_DEVICE_ID;
const unsigned char kBoxSwVersionMajor = 1;
const unsigned char kBoxSwVersionMinor = 5;
const unsigned char kBoxStatus = 0;

const unsigned short kQuickInfoIdentifier = 0x3FF0;
const unsigned short kIPConfig1Identifier = 0x100;
const unsigned short kIPConfig2Identifier = 0x110;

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
const FileArea kFileAreas[] = {
    {AreaParent::kConfig, "system", "files.config.system.root", "/data/files/config/system", false},
    {AreaParent::kConfig, "user", "files.config.user.root", "/data/files/config/user", false},
    {AreaParent::kFiles, "update", "files.update.root", "/data/update", true},
    {AreaParent::kFiles, "syslog", "files.syslog.root", "/var/log", false},
    {AreaParent::kFiles, "applog", "files.applog.root", "/data/log", false},
};

// A web-server setting taken from the option store: civetweb's option, our key, the default.
struct WebServerSetting {
  const char* civet_option;
  const char* key;
  const char* default_value;
};
// The defaults suit a 512 MB board. civetweb gives every connection a worker
// thread of its own, also while it waits for a slow or idle client, so there are
// enough workers that a hundred such connections leave the API answering (an idle
// worker costs about 40 kB of resident memory), and a client has to send its
// headers, and every read or write has to progress, within the request timeout.
const WebServerSetting kWebServerSettings[] = {
    {"num_threads", "server.threads", "128"},
    {"request_timeout_ms", "server.request_timeout_ms", "10000"},
    {"connection_queue", "server.connection_queue", "64"},
    {"max_request_size", "server.max_request_size", "16384"},
    {"enable_directory_listing", "server.directory_listing", "no"},
};
// With HTTPS: TLS 1.2 or newer only.
const char* const kHttpsOptions[] = {"ssl_protocol_version", "4"};
const char* const kDefaultCertificate = "/etc/ostrelserver/https.pem";
const char* const kOpenSslForCivetweb[] = {"libostrel_civetweb_crypto.so", "libostrel_civetweb_ssl.so"};
const char* const kDefaultRealm = "ostrelbox";

// Not settable: the browser app is same-origin, so nothing the server sends is
// offered to pages of other origins (civetweb would allow any origin, method and header).
const char* const kFixedWebServerOptions[] = {
    "access_control_allow_origin", "",
    "access_control_allow_methods", "",
    "access_control_allow_headers", "",
};

// "14 1 a8 c0 1": lower-case hex without leading zeros, single blanks between.
std::string BytesToText(const std::vector<uint8_t>& bytes) {
  std::ostringstream text;
  text << std::hex;
  for (size_t i = 0; i < bytes.size(); ++i) {
    text << (i == 0 ? "" : " ") << static_cast<unsigned>(bytes[i]);
  }
  return text.str();
}

// Applies settings to the Ethernet device and logs the outcome: done at debug level, a
// failure (whatever it throws) as failed at error level. The caller answers from the
// settings read back either way.
void ApplyNetworkConfig(domain::NetworkDevice& eth0, log4cpp::Category& log,
                        const domain::NetworkDevice::NetDevInfo& info, const char* done, const char* failed) {
  try {
    eth0.SetNetworkConfig(info);
    log.debug("%s", done);
  } catch (...) {
    log.error("%s", failed);
  }
}

// The four-byte IPConfig1 requests: they switch the address mode and keep the address.
struct NetworkModeCommand {
  uint8_t payload[4];
  bool dhcp;
  const char* done;
};
const NetworkModeCommand kNetworkModeCommands[] = {
    {{0, 0, 0, 0}, true, "Successfully set network type to DHCP in response to IPConfig1 request."},
    {{1, 0, 0, 0}, false, "Successfully set network type to STATIC in response to IPConfig1 request."},
};

}  // namespace

namespace domain {
// Network type byte of the IPConfig1 answers and requests.
const uint8_t cNetworkTypeDHCP = 0;
const uint8_t cNetworkTypeStatic = 1;
}  // namespace domain

Application::Ptr Application::Create(int argc, char* argv[]) {
  return Ptr(new Application(argc, argv));
}

Application::Application(int argc, char* argv[])
    : argc_(argc),
      argv_(argv),
      logger_(log4cpp::Category::getInstance("Application")),
      signal_exit_requests_(io_service_) {}

Application::~Application() {
  // Run() left by an exception never reached Cleanup(): the same tear-down, without its
  // log lines. After Cleanup() it finds nothing left to release.
  TearDown(false);
  // Then the holders of callbacks into this application (save trigger, validators),
  // while the save lock and the other members still exist; the web server that called
  // them has stopped.
  api_root_.reset();
  file_managers_.clear();
  can0_.reset();
  eth0_.reset();
  device_manager_.reset();
}

generic::ExitStatus Application::Run() {
  exit_status_ = generic::ERROR_RUN;
  generic::ExitStatus result;

  const SetupResult setup = Setup();
  if (setup == SetupResult::kUsageOnly) {
    result = generic::GOOD;
  } else if (setup != SetupResult::kDone) {
    result = generic::ERROR_SETUP;
  } else {
    std::ostringstream ports;
    for (int port : web_server_->getListeningPorts()) {
      ports << " " << port;
    }
    logger_.info("Server running on port(s): " + ports.str() + ", serving files in " + document_root_ +
                 ", 'api' on " + kApiBaseUrl);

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
  defaults.put("server.docroot", kDefaultDocumentRoot);
  defaults.put("server.listen", 8080);
  for (const WebServerSetting& setting : kWebServerSettings) {
    defaults.put(setting.key, setting.default_value);
  }
  defaults.put(kMetricsPathKey, kDefaultMetricsPath);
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
      &Application::SetupWebserver, &Application::SetupPropertyStore, &Application::SetupCan,
      &Application::SetupDatalogging, &Application::SetupResources,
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

  options_->AddJsonFile(options_->GetOptionValue<std::string>("config", kDefaultConfigFile));
  options_->AddDefaultValues(GetDefaultValues());

  // log4cpp's configurator never deletes the appenders of an earlier configuration,
  // so every restart would keep another log file open: drop them first. Safe here
  // because no other thread of the process runs during core set-up.
  log4cpp::Category::shutdownForced();
  log4cpp::PropertyConfigurator::configure(
      options_->GetOptionValue<std::string>("logconf", kDefaultLogConfigFile));

  logger_.info("Starting Quendo Ostrelbox Server");
  return SetupResult::kDone;
}

Application::SetupResult Application::SetupWebserver() {
  logger_.debug("Setting up webserver...");

  document_root_ =
      fs::absolute(options_->GetOptionValue<std::string>("server.docroot", kDefaultDocumentRoot)).string();
  const std::string ports = ListeningPorts();
  std::vector<std::string> civet_options = {
      "document_root", document_root_,
      "listening_ports", ports,
      // The browser app's entry page must never be taken stale from a cache after an
      // update: every file is revalidated (a 304 when unchanged). civetweb serves a
      // file's pre-compressed "<file>.gz" by itself when the browser accepts gzip.
      "static_file_cache_control", "no-cache",
  };
  for (const WebServerSetting& setting : kWebServerSettings) {
    civet_options.push_back(setting.civet_option);
    civet_options.push_back(options_->GetOptionValue<std::string>(setting.key, setting.default_value));
  }
  civet_options.insert(civet_options.end(), std::begin(kFixedWebServerOptions), std::end(kFixedWebServerOptions));
  if (ports.find('s') != std::string::npos) {
    if (!LoadOpenSslForCivetweb()) {
      return SetupResult::kFailed;
    }
    civet_options.insert(civet_options.end(), std::begin(kHttpsOptions), std::end(kHttpsOptions));
    civet_options.push_back("ssl_certificate");
    civet_options.push_back(options_->GetOptionValue<std::string>("server.https.certificate", kDefaultCertificate));
  }

  access_policy_ = std::make_shared<restapi::AccessPolicy>(kApiPrefix, LoginSettings());
  try {
    web_server_ = std::make_shared<CivetServer>(civet_options, &restapi::AccessPolicy::Callbacks(),
                                                access_policy_.get());
    access_policy_->Install(*web_server_);
  } catch (const CivetException& e) {
    // Typically the port is taken (or the HTTPS certificate is missing); the restart loop tries again.
    logger_.error("SetupWebserver: Failed to start webserver on port(s) '" + ports + "': " + e.what());
  }
  return web_server_ ? SetupResult::kDone : SetupResult::kFailed;
}

// civetweb opens OpenSSL itself as "libssl.so" and "libcrypto.so"; these
// libraries of ours carry those names over Debian's OpenSSL 3 (see
// restapi/openssl3). They stay loaded for the life of the process.
bool Application::LoadOpenSslForCivetweb() {
  for (const char* library : kOpenSslForCivetweb) {
    if (::dlopen(library, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* error = ::dlerror();
      logger_.error(std::string("SetupWebserver: HTTPS needs ") + library + ": " + (error ? error : "not found"));
      return false;
    }
  }
  return true;
}

// civetweb's port list: the plain ports ("server.listen") and, when
// "server.https.listen" names any, those with TLS; "server.https.plain" says what
// the plain ports do then: "serve" (also), "redirect" (to HTTPS) or "off".
std::string Application::ListeningPorts() {
  const std::vector<std::string> tls = ListOption("server.https.listen");
  if (tls.empty()) {
    return options_->GetOptionValue<std::string>("server.listen", kDefaultListeningPorts);
  }
  const std::string plain_mode = options_->GetOptionValue<std::string>("server.https.plain", "serve");
  std::vector<std::string> ports;
  if (plain_mode != "off") {
    for (const std::string& port : ListOption("server.listen")) {
      ports.push_back(port + (plain_mode == "redirect" ? "r" : ""));
    }
  }
  for (const std::string& port : tls) {
    ports.push_back(port + "s");
  }
  return boost::algorithm::join(ports, ",");
}

// The comma-separated words of an option, blanks around them dropped.
std::vector<std::string> Application::ListOption(const std::string& key) {
  std::vector<std::string> pieces;
  util::SplitString(options_->GetOptionValue<std::string>(key, ""), ',', pieces);
  std::vector<std::string> words;
  for (std::string& piece : pieces) {
    boost::algorithm::trim(piece);
    if (!piece.empty()) {
      words.push_back(piece);
    }
  }
  return words;
}

// Login is on when "server.auth.file" names an htdigest file; "server.auth.full"
// and "server.auth.read" list the users of each role (comma-separated).
restapi::AccessPolicy::Login Application::LoginSettings() {
  restapi::AccessPolicy::Login login;
  login.credentials_file = options_->GetOptionValue<std::string>("server.auth.file", "");
  login.realm = options_->GetOptionValue<std::string>("server.auth.realm", kDefaultRealm);
  for (const std::string& user : ListOption("server.auth.full")) {
    login.full_users.insert(user);
  }
  for (const std::string& user : ListOption("server.auth.read")) {
    login.read_users.insert(user);
  }
  if (!login.credentials_file.empty()) {
    logger_.info("Login required: credentials in '" + login.credentials_file + "', realm '" + login.realm + "', " +
                 std::to_string(login.full_users.size()) + " full and " + std::to_string(login.read_users.size()) +
                 " read-only user(s)");
  }
  return login;
}

Application::SetupResult Application::SetupPropertyStore() {
  logger_.debug("Setting up property_store...");

  const fs::path directory =
      fs::absolute(options_->GetOptionValue<std::string>("propertystore.filepath", kDefaultStorePath));
  const std::string file_name = options_->GetOptionValue<std::string>("propertystore.filename", kDefaultStoreFile);
  try {
    if (!fs::exists(directory)) {
      logger_.info("SetupPropertyStore: Creating storage-path '" + directory.string() + "'");
      boost::system::error_code ec;
      fs::create_directories(directory, ec);
      if (ec) {
        logger_.error("SetupPropertyStore: Failed to create storage-path '" + directory.string() + "'");
        return SetupResult::kFailed;
      }
    } else if (logger_.isDebugEnabled()) {
      logger_.debug("SetupPropertyStore: Storage-path '" + directory.string() + "' already exists.");
    }
  } catch (...) {
    logger_.fatal("Property store save location invalid or inaccessible!");
    return SetupResult::kFailed;
  }

  const std::string path = (directory / file_name).string();
  try {
    property_store_ = persistency::PropertyStore::Create(path);
  } catch (const boost::property_tree::xml_parser_error& e) {
    // A damaged store must not keep the box from coming up: it starts without stored
    // devices (they are found again on the bus) and the file is kept for diagnosis.
    logger_.error("SetupPropertyStore: Cannot read property store '" + path + "': " + e.what());
    SetDamagedStoreAside(path);
    property_store_ = persistency::PropertyStore::CreateEmpty(path);
  }
  property_store_path_ = path;
  return property_store_ ? SetupResult::kDone : SetupResult::kFailed;
}

void Application::SetDamagedStoreAside(const std::string& path) {
  try {
    const std::string aside = persistency::MoveAside(path, "damaged");
    logger_.error("SetupPropertyStore: Kept the damaged property store as '" + aside +
                  "'; starting without stored devices");
  } catch (const std::exception& e) {
    logger_.error(std::string("SetupPropertyStore: Cannot keep the damaged property store aside: ") + e.what());
  }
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
        return OstrelBoxDataCB(identifier, control_loop, std::move(payload));
      },
      [this]() { OstrelboxAliveCB(); });
  return SetupResult::kDone;
}

Application::SetupResult Application::SetupDatalogging() {
  logger_.debug("Setting up datalogging to graphite...");
  log_client_ = domain::GraphiteClient::Create(options_, io_service_);
  return log_client_ ? SetupResult::kDone : SetupResult::kFailed;
}

Application::SetupResult Application::SetupResources() {
  logger_.debug("Setting up resources...");

  const fs::path network_config_dir = fs::absolute(kNetworkConfigDir);
  try {
    if (!fs::exists(network_config_dir)) {
      logger_.info(std::string("SetupResources") + ": Creating '" + kNetworkConfigDir + "'");
      boost::system::error_code ec;
      fs::create_directories(network_config_dir, ec);
      if (ec) {
        logger_.error(std::string("SetupResources") + ": Failed to create '" + kNetworkConfigDir + "'");
        return SetupResult::kFailed;
      }
    } else if (logger_.isDebugEnabled()) {
      logger_.debug(std::string("SetupResources") + ": '" + kNetworkConfigDir + "' already exists");
    }
  } catch (...) {
    logger_.fatal(std::string("SetupResources") + ": Unknown exception while creating network config-directory!");
    return SetupResult::kFailed;
  }

  api_root_ = remoteitf::Resource::Create("api");
  const remoteitf::Resource::Ptr v1 = api_root_->CreateChild("v1");

  const SetupResult subtrees = SetupResourceSubtrees(v1);
  if (subtrees != SetupResult::kDone) {
    return subtrees;
  }

  // Last: from here on API requests reach the tree.
  rest_handler_.reset(new restapi::RESTRequestHandler(kApiBaseUrl, api_root_, access_policy_));
  web_server_->addHandler(kApiUrlPattern, rest_handler_.get());
  return SetupMetrics();
}

Application::SetupResult Application::SetupMetrics() {
  const std::string path = options_->GetOptionValue<std::string>(kMetricsPathKey, kDefaultMetricsPath);
  if (path.empty() || path == kMetricsOff) {
    logger_.info("Metrics: off");
    return SetupResult::kDone;
  }
  // One plain path, matched exactly (civetweb's pattern characters are refused),
  // outside the API and the browser app's files.
  const bool under_api = path == kApiPrefix || path.compare(0, std::strlen(kApiBaseUrl), kApiBaseUrl) == 0;
  if (path[0] != '/' || path.size() < 2 || path.find_first_not_of(kMetricsPathCharacters) != std::string::npos ||
      under_api) {
    logger_.error("SetupMetrics: '" + path + "' cannot be the metrics path: a path such as /metrics outside " +
                  kApiPrefix + ", or 'off'");
    return SetupResult::kFailed;
  }
  domain::MetricsSources sources;
  sources.devices = device_manager_;
  sources.bus = field_bus_;
  sources.version = OSTREL_VERSION;
  metrics_handler_.reset(new restapi::MetricsHandler(
      [sources](util::PrometheusText& out) {
        domain::WriteMetrics(sources, util::Counters(), boost::posix_time::microsec_clock::local_time(), out);
      },
      access_policy_));
  web_server_->addHandler(path + "$", metrics_handler_.get());
  logger_.info("Metrics on " + path);
  return SetupResult::kDone;
}

// The holders of the callbacks bound here (device manager, reboot node, file managers)
// are part of the tree, which the application owns; API requests reach them only while
// the web server runs, and it is stopped before the application goes.
Application::SetupResult Application::SetupResourceSubtrees(const remoteitf::Resource::Ptr& v1) {
  const std::string errlist_dir = options_->GetOptionValue<std::string>("errlist.dir", kDefaultErrorListDir);
  const persistency::Persistable::SaveTrigger save_trigger = [this]() { OnSave(); };

  LoadDeviceManager(save_trigger, errlist_dir);
  v1->AddChild(device_manager_);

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
  eth0_ = domain::NetworkDevice::Create("eth0", platform_);
  devices->AddChild(eth0_);
  can0_ = domain::CanDevice::Create("can0", platform_);
  devices->AddChild(can0_);

  const remoteitf::Resource::Ptr files = v1->CreateChild("files");
  const remoteitf::Resource::Ptr config = files->CreateChild("config");
  const domain::FileManager::FileValidator file_validator = [this](std::string item, unsigned long long size) {
    LogFileValidation(item, size);
    return domain::ValidateFileName(item, size);
  };
  const domain::FileManager::FileValidator update_validator = [this](std::string item, unsigned long long size) {
    LogFileValidation(item, size);
    const domain::FileManager::ValidationStatus status = domain::ValidateUpdateImage(item, size);
    if (status == domain::FileManager::INVALID_NAME) {
      logger_.error("UpdateValidator: name of update-image '" + item + "' is invalid; should be 'update.img'");
    } else if (status == domain::FileManager::INVALID_SIZE) {
      logger_.error("UpdateValidator: size of update-image '" + item + "' is invalid; should be less than 100MB");
    }
    return status;
  };
  const domain::FileManager::SystemValidator system_validator = [this](fs::path root, unsigned long long size) {
    if (logger_.isDebugEnabled()) {
      std::ostringstream text;
      text << "SystemValidator called: root path is " << root;  // quoted, '&' escapes
      logger_.debug(text.str());
    }
    return domain::ValidateAreaRoot(root, size);
  };
  file_managers_.clear();
  for (const FileArea& area : kFileAreas) {
    const fs::path root = fs::absolute(options_->GetOptionValue<std::string>(area.root_option, area.default_root));
    file_managers_.push_back(domain::FileManager::Create(area.id, root,
                                                         area.update_image ? update_validator : file_validator,
                                                         system_validator, log_client_));
    (area.parent == AreaParent::kConfig ? config : files)->AddChild(file_managers_.back());
  }
  return SetupResult::kDone;
}

void Application::LoadDeviceManager(const persistency::Persistable::SaveTrigger& save_trigger,
                                    const std::string& errlist_dir) {
  boost::property_tree::ptree& stored = property_store_->Data();
  const auto create_empty = [&] {
    device_manager_ =
        domain::DeviceManager::Create("devicemanager", save_trigger, field_bus_, io_service_, log_client_, errlist_dir);
  };
  if (stored.empty()) {
    logger_.debug("Creating default devicemanager...");
    create_empty();
    return;
  }
  if (!stored.get_child_optional("devicemanager")) {
    // Entries of something else are kept and written back with the next save.
    logger_.info("SetupResources: The property store holds no devicemanager; starting without stored devices");
    create_empty();
    return;
  }

  logger_.debug("Loading devicemanager from property_tree...");
  std::string failure;
  try {
    device_manager_ = domain::DeviceManager::CreateFromPropertyTree(stored, save_trigger, field_bus_, io_service_,
                                                                    log_client_, errlist_dir);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (const generic::Exception& e) {
    failure = e.What();
  }
  logger_.error("SetupResources: Cannot load the stored devicemanager: " + failure);
  // The file as it was is kept aside; the store goes on with everything else it
  // holds and an empty device manager, written at once so that the next start finds
  // a readable store.
  SetDamagedStoreAside(property_store_path_);
  stored.erase("devicemanager");
  create_empty();
  try {
    OnSave();
  } catch (const std::exception& e) {
    logger_.error(std::string("SetupResources: ") + e.what());
  }
}

std::vector<uint8_t> Application::OstrelBoxDataCB(unsigned short identifier, unsigned char control_loop,
                                                  std::vector<uint8_t> payload) {
  // The requests the box's own node answers; every other identifier, and every control
  // loop but 0, gets an empty answer.
  using Answer = std::vector<uint8_t> (Application::*)(const std::vector<uint8_t>&);
  static constexpr struct {
    unsigned short identifier;
    Answer answer;
  } kRequests[] = {
      {kQuickInfoIdentifier, &Application::AnswerQuickInfo},
      {kIPConfig1Identifier, &Application::AnswerIPConfig1},
      {kIPConfig2Identifier, &Application::AnswerIPConfig2},
  };
  if (control_loop != 0 || !eth0_) {
    return {};
  }
  for (const auto& request : kRequests) {
    if (request.identifier == identifier) {
      return (this->*request.answer)(payload);
    }
  }
  return {};
}

std::vector<uint8_t> Application::AnswerQuickInfo(const std::vector<uint8_t>& /*payload*/) {
  return eth0_->GetMacAddress();
}

std::vector<uint8_t> Application::AnswerIPConfig1(const std::vector<uint8_t>& payload) {
  SetIPConfig1(payload);
  std::vector<uint8_t> answer;
  const domain::NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
  if (info.ip.size() != 4) {
    logger_.error("Failed to read IP address in correct format");
    return answer;
  }
  answer.assign(info.ip.rbegin(), info.ip.rend());
  answer.push_back(info.dhcp == 1 ? domain::cNetworkTypeDHCP : domain::cNetworkTypeStatic);
  if (logger_.isDebugEnabled()) {
    logger_.debug("Responding to IPConfig1 Request with response: " + BytesToText(answer));
  }
  return answer;
}

// 4 bytes switch the address mode; 5 to 8 bytes carry an address and a network type
// (bytes 5 to 7 are not read); shorter payloads only ask.
void Application::SetIPConfig1(const std::vector<uint8_t>& payload) {
  if (payload.size() == 4) {
    for (const NetworkModeCommand& command : kNetworkModeCommands) {
      if (std::equal(payload.begin(), payload.end(), std::begin(command.payload))) {
        domain::NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
        info.dhcp = command.dhcp ? 1 : 0;
        ApplyNetworkConfig(*eth0_, logger_, info, command.done,
                           "Failed to set network type in response to IPConfig1 request!");
        return;
      }
    }
    logger_.warn("IPConfig1 request with invalid data ignored:  " + BytesToText(payload));
    return;
  }
  if (payload.size() < 5 || payload.size() > 8) {
    return;
  }
  const uint8_t type = payload[4];
  if (type == domain::cNetworkTypeDHCP) {
    domain::NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
    info.dhcp = 1;
    // Not guarded, unlike every other set: a failed switch to DHCP in this form of the
    // request has always gone unanswered (the bus service logs the failure and sends no
    // response), so a service tool never reads the unchanged static address as success.
    eth0_->SetNetworkConfig(info);
    logger_.debug("Successfully set network type in response to IPConfig1 request.");
  } else if (type == domain::cNetworkTypeStatic) {
    domain::NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
    info.dhcp = 0;
    info.ip = {payload[3], payload[2], payload[1], payload[0]};
    ApplyNetworkConfig(*eth0_, logger_, info,
                       "Successfully set network type and IP address in response to IPConfig1 request.",
                       "Failed to set network type and IP address in response to IPConfig1 request!");
  } else {
    logger_.warn("IPConfig1 set request with invalid network type " + std::to_string(type) + " ignored!");
  }
}

std::vector<uint8_t> Application::AnswerIPConfig2(const std::vector<uint8_t>& payload) {
  if (payload.size() == 8) {
    SetIPConfig2(payload);
  }
  std::vector<uint8_t> answer;
  const domain::NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
  if (info.gateway.size() != 4 || info.subnet_mask.size() != 4) {
    logger_.error("Failed to read Gateway and/or Subnet Mask in correct format");
    return answer;
  }
  answer.assign(info.gateway.rbegin(), info.gateway.rend());
  answer.insert(answer.end(), info.subnet_mask.begin(), info.subnet_mask.end());
  if (logger_.isDebugEnabled()) {
    logger_.debug("Responding to IPConfig2 Request with response: " + BytesToText(answer));
  }
  return answer;
}

// Gateway (least significant byte first) and subnet mask (as written); a box on DHCP
// takes neither.
void Application::SetIPConfig2(const std::vector<uint8_t>& payload) {
  domain::NetworkDevice::NetDevInfo info = eth0_->GetNetworkInfo();
  if (info.dhcp != 0) {
    logger_.warn("IPConfig2 set request ignored because network type is DHCP!");
    return;
  }
  info.gateway = {payload[3], payload[2], payload[1], payload[0]};
  info.subnet_mask = {payload[4], payload[5], payload[6], payload[7]};
  ApplyNetworkConfig(*eth0_, logger_, info, "Successfully set gateway and subnet mask in response to IPConfig2 request.",
                     "Failed to set gateway and subnet mask in response to IPConfig2 request!");
}

void Application::OstrelboxAliveCB() {
  if (!platform_) {
    return;
  }
  const domain::HealthLeds leds =
      domain::HealthLedsFor(domain::IsBoxHealthy(eth0_.get(), field_bus_.get(), can_io_.get()));
  // A pending end of an earlier blink must not light green over a new state.
  boost::system::error_code ignored;
  led_blink_timer_.cancel(ignored);
  for (const domain::LedWrite& write : leds.now) {
    platform_->LedSet(write.led, write.on);
  }
  if (leds.after_blink) {
    // A timer, not a sleep: this runs on the event loop, which must keep reading the bus
    // (a sleep here lost frames on a busy bus every alive period).
    const domain::LedWrite later = *leds.after_blink;
    led_blink_timer_.expires_from_now(boost::posix_time::milliseconds(domain::kHealthBlinkOff.count()), ignored);
    led_blink_timer_.async_wait([this, later](const boost::system::error_code& error) {
      if (!error && platform_) {
        platform_->LedSet(later.led, later.on);
      }
    });
  }
}

void Application::LogFileValidation(const std::string& item, unsigned long long size) {
  if (logger_.isDebugEnabled()) {
    logger_.debug("FileValidator called: item name is " + item + " with size " + std::to_string(size));
  }
}

void Application::OnSave() {
  std::lock_guard<std::recursive_mutex> lock(save_lock_);
  logger_.debug("Saving application data...");
  if (property_store_ && device_manager_) {
    logger_.info("Saving devicemanager");
    const boost::property_tree::ptree saved = device_manager_->Save();
    property_store_->Data().put_child("devicemanager", saved);
    if (!property_store_->Write()) {
      // The file still holds what was saved before; the request that asked for this
      // save must not report success.
      logger_.error("OnSave: Failed to write the property store '" + property_store_path_ + "'");
      throw std::runtime_error("Failed to write the property store");
    }
  }
}

void Application::Reboot(const std::vector<remoteitf::CallParameter>& /*params*/, remoteitf::CallParameter* p_out) {
  logger_.debug("Reboot: ENTER");
  remoteitf::PrepareTreeResult(p_out);
  platform_->Reboot();
  logger_.debug("Reboot: EXIT");
}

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
      {log4cpp::Priority::DEBUG, "Cleaning up resources...", &Application::CleanupResources},
      {log4cpp::Priority::DEBUG, "Cleaning up graphite data-logging...", &Application::CleanupDatalogging},
      {log4cpp::Priority::DEBUG, "Cleaning up can-subsystem...", &Application::CleanupCan},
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

void Application::CleanupResources() {
  // The nodes are released with the application: workers may still be inside them
  // until the web server has stopped.
}

void Application::CleanupDatalogging() { log_client_.reset(); }

void Application::CleanupCan() {
  box_node_.reset();
  boost::system::error_code ignored;
  led_blink_timer_.cancel(ignored);
  if (field_bus_) {
    field_bus_->Stop();
  }
  field_bus_.reset();
  can_io_.reset();
}

void Application::CleanupPropertyStore() {
  // Web-server workers may still be saving until the web server stops.
  std::lock_guard<std::recursive_mutex> lock(save_lock_);
  property_store_.reset();
}

void Application::CleanupWebserver() {
  web_server_.reset();  // stops the server and joins its worker threads
  rest_handler_.reset();
  metrics_handler_.reset();
  access_policy_.reset();
}

void Application::CleanupCore() {
  options_.reset();
  platform_.reset();
}
