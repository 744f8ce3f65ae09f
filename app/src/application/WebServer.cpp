#include "application/WebServer.h"

#include <CivetServer.h>
#include <dlfcn.h>
#include <log4cpp/Category.hh>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "application/LeftConnections.h"
#include "restapi/HttpsCertificate.h"
#include "restapi/RESTRequestHandler.h"
#include "restapi/TempFile.h"
#include "util/Util.h"

namespace fs = boost::filesystem;

const char* const WebServer::kApiBaseUrl = "/api/";

namespace {

const char* const kDefaultDocumentRoot = "/data/www";
const char* const kDefaultListeningPorts = "8080";
const char* const kApiPrefix = "/api";
const char* const kApiUrlPattern = "/api$|/api/**";
// The Prometheus metrics, outside the API; "server.metrics.path" moves them, "off"
// (or an empty value) turns them off.
const char* const kMetricsPathKey = "server.metrics.path";
const char* const kDefaultMetricsPath = "/metrics";
const char* const kMetricsOff = "off";
const char* const kMetricsPathCharacters = "/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";

// A web-server setting taken from the option store: civetweb's option, our key, the default.
struct WebServerSetting {
  const char* civet_option;
  const char* key;
  const char* default_value;
};
// The defaults suit a 512 MB board. civetweb gives every connection a worker
// thread of its own, also while it waits for a slow or idle client, so there are
// enough workers that a hundred such connections leave the API answering (an idle
// worker costs about 40 kB of resident memory), one client address may hold only a
// quarter of them (see AcceptGate.h), and a client has to send its headers, and
// every read or write has to progress, within the request timeout.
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
// The connections one client address may hold at once (see AcceptGate.h), 0 for no
// limit. A browser opens at most 6 per host, so a handful of operators behind one
// NAT address fit, and a single address can take at most a quarter of the default
// 128 workers.
const char* const kConnectionsPerAddressKey = "server.connections_per_address";
constexpr int kDefaultConnectionsPerAddress = 32;

// Not settable: the browser app is same-origin, so nothing the server sends is
// offered to pages of other origins (civetweb would allow any origin, method and header).
// Nor is sendfile(2): civetweb sends a file's body with it after writing the headers
// through its own writes, which the stop of a restart turns into nothing, while
// sendfile still sends: a client got the bare file without a status line. Read and
// written in pieces, an answer cut by the stop is its beginning, and the connection
// closes. The browser app's files are small; the copy costs little.
const char* const kFixedWebServerOptions[] = {
    "access_control_allow_origin", "",
    "access_control_allow_methods", "",
    "access_control_allow_headers", "",
    "allow_sendfile_call", "no",
};

// The comma-separated words of an option, blanks around them dropped.
std::vector<std::string> ListOption(platform::IProgramOptions& options, const std::string& key) {
  std::vector<std::string> pieces;
  util::SplitString(options.GetOptionValue<std::string>(key, ""), ',', pieces);
  std::vector<std::string> words;
  for (std::string& piece : pieces) {
    boost::algorithm::trim(piece);
    if (!piece.empty()) {
      words.push_back(piece);
    }
  }
  return words;
}

}  // namespace

WebServer::WebServer(log4cpp::Category& log) : log_(log) {}

WebServer::~WebServer() { Stop(); }

void WebServer::PutDefaultValues(boost::property_tree::ptree& defaults) {
  defaults.put("server.docroot", kDefaultDocumentRoot);
  defaults.put("server.listen", 8080);
  for (const WebServerSetting& setting : kWebServerSettings) {
    defaults.put(setting.key, setting.default_value);
  }
  defaults.put(kMetricsPathKey, kDefaultMetricsPath);
  defaults.put(kConnectionsPerAddressKey, kDefaultConnectionsPerAddress);
}

bool WebServer::Start(platform::IProgramOptions& options) {
  document_root_ = fs::absolute(options.GetOptionValue<std::string>("server.docroot", kDefaultDocumentRoot)).string();
  std::string ports = ListeningPortsOption(options, true);
  const std::string certificate = options.GetOptionValue<std::string>("server.https.certificate", kDefaultCertificate);
  https_certificate_ok_.reset();
  if (ports.find('s') != std::string::npos) {
    if (!LoadOpenSslForCivetweb()) {
      return false;
    }
    https_certificate_ok_ = HttpsCertificateUsable(certificate);
    if (!*https_certificate_ok_) {
      ports = ListeningPortsOption(options, false);
    }
  }
  if (ports.empty()) {
    log_.error("SetupWebserver: with server.https.plain=off no port is left: the web server stays off until "
               "the certificate file is mended and the server restarted");
    return true;
  }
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
    civet_options.push_back(options.GetOptionValue<std::string>(setting.key, setting.default_value));
  }
  civet_options.insert(civet_options.end(), std::begin(kFixedWebServerOptions), std::end(kFixedWebServerOptions));
  if (ports.find('s') != std::string::npos) {
    civet_options.insert(civet_options.end(), std::begin(kHttpsOptions), std::end(kHttpsOptions));
    civet_options.push_back("ssl_certificate");
    civet_options.push_back(certificate);
  }

  restapi::AccessPolicy::Site site;
  site.host_names = ListOption(options, "server.hosts");
  site.document_root = document_root_;
  if (!HttpsRedirectPort(options, site.https_redirect_port)) {
    return false;
  }
  access_policy_ = std::make_shared<restapi::AccessPolicy>(kApiPrefix, LoginSettings(options), site);
  // A process killed in an upload (8 to 14 MB each, an update image) leaves its file behind.
  const restapi::TempFile::Removed leftovers = restapi::TempFile::RemoveLeftovers();
  if (leftovers.files > 0) {
    log_.info("SetupWebserver: removed " + std::to_string(leftovers.files) + " unfinished upload(s) of " +
              std::to_string(leftovers.bytes) + " bytes from " + restapi::TempFile::kDirectory);
  }
  try {
    CivetCallbacks callbacks = restapi::AccessPolicy::Callbacks();
    callbacks.connection_close = &AcceptGate::ConnectionClosed;
    server_ = std::make_shared<CivetServer>(civet_options, &callbacks, access_policy_.get());
    access_policy_->Install(*server_);
    GuardConnections(options);
    // The API answers 503 until ServeApi() puts the REST handler in this one's place.
    server_->addHandler(kApiUrlPattern, &not_ready_handler_);
  } catch (const CivetException& e) {
    // Typically the port is taken; the restart loop tries again.
    log_.error("SetupWebserver: Failed to start webserver on port(s) '" + ports + "': " + e.what());
  }
  return server_ != nullptr;
}

std::vector<int> WebServer::ListeningPorts() const {
  return server_ ? server_->getListeningPorts() : std::vector<int>();
}

// civetweb refuses to start at all when the file does not load, the plain ports
// with it, and the restart loop then tried again every half second: the file is
// checked first, and a bad one only keeps the HTTPS ports closed.
bool WebServer::HttpsCertificateUsable(const std::string& path) {
  const std::string problem = restapi::HttpsCertificate::Problem(path);
  if (!problem.empty()) {
    log_.error("SetupWebserver: the HTTPS certificate file '" + path + "' cannot be used: " + problem +
               "; the HTTPS port(s) stay closed");
  }
  return problem.empty();
}

// civetweb opens OpenSSL itself as "libssl.so" and "libcrypto.so"; these
// libraries of ours carry those names over Debian's OpenSSL 3 (see
// restapi/openssl3). They stay loaded for the life of the process. They are
// installed (and built) beside the API's library, and are opened by that path: a
// bare name is looked up in the run path of dlopen's caller, and in the sanitizer
// builds that caller is the sanitizer's interceptor, whose run path names no
// directory of ours.
bool WebServer::LoadOpenSslForCivetweb() {
  std::string directory;
  Dl_info api_library{};
  if (::dladdr(reinterpret_cast<void*>(&restapi::AccessPolicy::Callbacks), &api_library) != 0 &&
      api_library.dli_fname != nullptr) {
    directory = fs::path(api_library.dli_fname).parent_path().string();
  }
  for (const char* name : kOpenSslForCivetweb) {
    const std::string library = directory.empty() ? std::string(name) : directory + "/" + name;
    if (::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* error = ::dlerror();
      log_.error(std::string("SetupWebserver: HTTPS needs ") + name + ": " + (error ? error : "not found"));
      return false;
    }
  }
  return true;
}

// civetweb's port list: the plain ports ("server.listen") and, when
// "server.https.listen" names any, those with TLS; "server.https.plain" says what
// the plain ports do then: "serve" (also), "redirect" (to HTTPS) or "off". A plain
// port that redirects is served as any other: the access policy answers its requests
// with the redirect (civetweb's own would name its "authentication_domain" as the
// host, not the one the client asked for).
std::string WebServer::ListeningPortsOption(platform::IProgramOptions& options, bool with_tls) {
  const std::vector<std::string> tls = ListOption(options, "server.https.listen");
  if (tls.empty()) {
    return options.GetOptionValue<std::string>("server.listen", kDefaultListeningPorts);
  }
  const std::string plain_mode = options.GetOptionValue<std::string>("server.https.plain", "serve");
  std::vector<std::string> ports;
  if (plain_mode != "off") {
    for (const std::string& port : ListOption(options, "server.listen")) {
      ports.push_back(port);
    }
  }
  for (const std::string& port : with_tls ? tls : std::vector<std::string>()) {
    ports.push_back(port + "s");
  }
  return boost::algorithm::join(ports, ",");
}

// The first HTTPS port when the plain ports redirect, else 0. The port is the number
// at the end of the first "server.https.listen" entry ("8443", "192.168.1.50:8443",
// "[::]:8443", "+8443"); false (logged) when it ends in none.
bool WebServer::HttpsRedirectPort(platform::IProgramOptions& options, int& port) {
  port = 0;
  const std::vector<std::string> tls = ListOption(options, "server.https.listen");
  if (tls.empty() || options.GetOptionValue<std::string>("server.https.plain", "serve") != "redirect") {
    return true;
  }
  const std::string& entry = tls.front();
  const std::string::size_type last = entry.find_last_not_of("0123456789");
  const std::string number = entry.substr(last == std::string::npos ? 0 : last + 1);
  const bool separated = last == std::string::npos || entry[last] == ':' || entry[last] == '+';
  const int value = separated && !number.empty() && number.size() <= 5 ? std::stoi(number) : 0;
  if (value < 1 || value > 65535) {
    log_.error("SetupWebserver: '" + entry + "' names no HTTPS port to redirect to");
    return false;
  }
  port = value;
  return true;
}

// Login is on when "server.auth.file" names an htdigest file; "server.auth.full"
// and "server.auth.read" list the users of each role (comma-separated).
restapi::AccessPolicy::Login WebServer::LoginSettings(platform::IProgramOptions& options) {
  restapi::AccessPolicy::Login login;
  login.credentials_file = options.GetOptionValue<std::string>("server.auth.file", "");
  login.realm = options.GetOptionValue<std::string>("server.auth.realm", kDefaultRealm);
  for (const std::string& user : ListOption(options, "server.auth.full")) {
    login.full_users.insert(user);
  }
  for (const std::string& user : ListOption(options, "server.auth.read")) {
    login.read_users.insert(user);
  }
  if (!login.credentials_file.empty()) {
    log_.info("Login required: credentials in '" + login.credentials_file + "', realm '" + login.realm + "', " +
              std::to_string(login.full_users.size()) + " full and " + std::to_string(login.read_users.size()) +
              " read-only user(s)");
  }
  return login;
}

void WebServer::GuardConnections(platform::IProgramOptions& options) {
  const int per_address = options.GetOptionValue<int>(kConnectionsPerAddressKey, kDefaultConnectionsPerAddress);
  mg_server_port listening[16];
  const int count = mg_get_server_ports(server_->getContext(), static_cast<int>(std::size(listening)), listening);
  std::vector<AcceptGate::Port> ports;
  for (int i = 0; i < count; ++i) {
    ports.push_back({listening[i].port, listening[i].is_ssl != 0});
  }
  accept_gate_ = std::make_unique<AcceptGate>(log_, static_cast<size_t>(std::max(per_address, 0)), std::move(ports));
  log_.info("Connections per client address: " + (per_address > 0 ? std::to_string(per_address) : "no limit"));
}

void WebServer::ServeApi(const remoteitf::Resource::Ptr& api_root) {
  if (!server_) {
    return;  // no port to serve on
  }
  rest_handler_.reset(new restapi::RESTRequestHandler(kApiBaseUrl, api_root, access_policy_));
  server_->addHandler(kApiUrlPattern, rest_handler_.get());
}

bool WebServer::ServeMetrics(platform::IProgramOptions& options, restapi::MetricsHandler::Writer writer) {
  const std::string path = options.GetOptionValue<std::string>(kMetricsPathKey, kDefaultMetricsPath);
  if (!server_) {
    return true;
  }
  if (path.empty() || path == kMetricsOff) {
    log_.info("Metrics: off");
    return true;
  }
  // One plain path, matched exactly (civetweb's pattern characters are refused),
  // outside the API and the browser app's files.
  const bool under_api = path == kApiPrefix || path.compare(0, std::strlen(kApiBaseUrl), kApiBaseUrl) == 0;
  if (path[0] != '/' || path.size() < 2 || path.find_first_not_of(kMetricsPathCharacters) != std::string::npos ||
      under_api) {
    log_.error("SetupMetrics: '" + path + "' cannot be the metrics path: a path such as /metrics outside " +
               kApiPrefix + ", or 'off'");
    return false;
  }
  if (https_certificate_ok_) {
    writer = [inner = std::move(writer), ok = *https_certificate_ok_](util::PrometheusText& out) {
      inner(out);
      out.Family("ostrel_https_certificate_ok", util::PrometheusText::Type::kGauge,
                 "1 when the HTTPS certificate file loaded at start, 0 when the HTTPS ports stay closed for it.");
      out.Sample({}, ok ? 1 : 0);
    };
  }
  metrics_handler_.reset(new restapi::MetricsHandler(std::move(writer), access_policy_));
  server_->addHandler(path + "$", metrics_handler_.get());
  log_.info("Metrics on " + path);
  return true;
}

void WebServer::Drain(std::chrono::milliseconds limit) {
  if (rest_handler_ && !rest_handler_->Drain(limit)) {
    log_.warn("Drain: API requests still unanswered; the web server stops them");
  }
}

void WebServer::Stop() {
  const std::vector<int> ports = server_ ? server_->getListeningPorts() : std::vector<int>();
  server_.reset();  // stops the server and joins its worker threads
  accept_gate_.reset();
  const std::size_t left = CloseLeftConnections(ports);
  if (left != 0) {
    log_.warn("Stop: closed " + std::to_string(left) + " connection(s) the web server left unanswered");
  }
  rest_handler_.reset();
  metrics_handler_.reset();
  access_policy_.reset();
}
