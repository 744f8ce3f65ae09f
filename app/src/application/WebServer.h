#pragma once
// The box's HTTP side: civetweb with its options, HTTPS and the listening ports, the
// login, and the handlers of the API and of the Prometheus metrics.

#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/AcceptGate.h"
#include "platform/IProgramOptions.h"
#include "remoteitf/Resource.h"
#include "restapi/AccessPolicy.h"
#include "restapi/MetricsHandler.h"
#include "restapi/NotReadyHandler.h"

class CivetServer;

namespace log4cpp {
class Category;
}
namespace restapi {
class RESTRequestHandler;
}

// Started, given its handlers and stopped once per run.
//
// Threads: the main thread runs every member. From Start() until Stop() has returned,
// civetweb's worker threads call the access policy and the handlers, several at once
// (see restapi/AccessPolicy.h and restapi/MetricsHandler.h); they only read what this
// class set up before the handler was registered, so it has no lock.
class WebServer : private boost::noncopyable {
 public:
  // The API's URLs start with this.
  static const char* const kApiBaseUrl;

  // log: the category the lines go to (the application's).
  explicit WebServer(log4cpp::Category& log);
  ~WebServer();

  // The built-in defaults of the web-server settings.
  static void PutDefaultValues(boost::property_tree::ptree& defaults);

  // Starts civetweb with the settings in options. False (logged) when the HTTPS
  // libraries cannot be loaded or civetweb cannot start, typically because a port is
  // taken. A certificate file that does not load keeps the HTTPS ports closed (logged);
  // when no plain port is left either, civetweb is not started, and true returned.
  bool Start(platform::IProgramOptions& options);
  // The document root Start() serves, as an absolute path.
  const std::string& DocumentRoot() const { return document_root_; }
  // The ports civetweb listens on; started only.
  std::vector<int> ListeningPorts() const;

  // Serves the tree below api_root at kApiBaseUrl; started only. From here on API
  // requests reach the tree; from Start() until here they are answered 503.
  void ServeApi(const remoteitf::Resource::Ptr& api_root);
  // The access policy of the running server (null before Start): the session node asks it.
  std::shared_ptr<const restapi::AccessPolicy> Access() const { return access_policy_; }
  // Serves the metrics writer's scrapes at "server.metrics.path" unless it is off;
  // started only. False (logged) when the path cannot be the metrics path.
  bool ServeMetrics(platform::IProgramOptions& options, restapi::MetricsHandler::Writer writer);

  // First step of a stop: the API refuses new requests and lets the answers being made
  // go out, for at most limit; nothing else is released.
  void Drain(std::chrono::milliseconds limit);
  // Stops civetweb, which joins its workers, then releases the handlers; nothing to do
  // when not started.
  void Stop();

 private:
  // without TLS ports when with_tls is false.
  std::string ListeningPortsOption(platform::IProgramOptions& options, bool with_tls);
  bool HttpsCertificateUsable(const std::string& path);
  bool HttpsRedirectPort(platform::IProgramOptions& options, int& port);
  bool LoadOpenSslForCivetweb();
  restapi::AccessPolicy::Login LoginSettings(platform::IProgramOptions& options);
  void GuardConnections(platform::IProgramOptions& options);

  log4cpp::Category& log_;
  std::string document_root_;
  // Whether the HTTPS certificate loaded, for the metrics; empty without HTTPS.
  std::optional<bool> https_certificate_ok_;
  // The web server's user context: outlives it (declared before it).
  std::shared_ptr<restapi::AccessPolicy> access_policy_;
  // The API's handler from Start() until ServeApi(); outlives the web server.
  restapi::NotReadyHandler not_ready_handler_;
  std::shared_ptr<CivetServer> server_;
  // Released by Stop() after the web server, whose threads call it until it is stopped.
  std::unique_ptr<AcceptGate> accept_gate_;
  // Deleted explicitly after the web server, which calls it until it is stopped.
  std::unique_ptr<restapi::RESTRequestHandler> rest_handler_;
  // Likewise; reads the device manager and the bus service through weak references.
  std::unique_ptr<restapi::MetricsHandler> metrics_handler_;
};
