#pragma once
// A real civetweb server with the REST handler on a free loopback port, a raw
// socket HTTP client that can also send malformed requests, and a log capture.

#include <CivetServer.h>
#include <log4cpp/AppenderSkeleton.hh>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "remoteitf/IResource.h"
#include "restapi/RESTRequestHandler.h"

namespace testsupport {

// The handler behind "/api$|/api/**" on 127.0.0.1 and a port the system chose.
class ApiServer {
 public:
  // With a policy, the server runs its callbacks (AccessPolicy::Callbacks) as the box does.
  explicit ApiServer(remoteitf::IResource::Ptr root, std::vector<std::string> extra_options = {},
                     std::shared_ptr<restapi::AccessPolicy> policy = nullptr);
  ~ApiServer();
  int Port() const { return port_; }
  // Registers another handler; it lives as long as the server.
  void AddHandler(const std::string& pattern, std::shared_ptr<CivetHandler> handler);
  // Stops the server and waits for every request still being handled.
  void Stop();

 private:
  std::shared_ptr<restapi::AccessPolicy> policy_;  // outlives server_, like the handlers
  restapi::RESTRequestHandler::Ptr handler_;  // handlers must outlive server_
  std::vector<std::shared_ptr<CivetHandler>> extra_handlers_;
  std::unique_ptr<CivetServer> server_;
  int port_ = 0;
};

struct HttpResponse {
  std::string raw;          // everything the server sent
  std::string status_line;  // without CR LF
  int status = 0;           // 0 when no status line arrived
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;

  bool HasHeader(const std::string& name) const;
  std::string Header(const std::string& name) const;
  std::vector<std::string> HeaderNames() const;
};

// Builds "METHOD target HTTP/1.1" with a Host header, the given header lines and,
// for a non-empty body, a Content-Length header.
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::string>& header_lines = {}, const std::string& body = "");

// A connected loopback socket with send/receive timeouts as hang guards.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Send(const std::string& data);
  void ShutdownWrite();
  // Everything until the server closes (or the hang guard fires).
  std::string ReceiveAll();
  // What arrives until marker has arrived, the server closes or the hang guard fires.
  std::string ReceiveUntil(const std::string& marker);
  // Closes at once; with reset the peer gets RST instead of FIN.
  void Close(bool reset = false);

 private:
  int fd_ = -1;
};

// Sends the raw request, half-closes and returns the parsed answer.
HttpResponse Exchange(int port, const std::string& raw_request);
HttpResponse Parse(const std::string& raw);

// Collects the messages logged to the handler's category (thread-safe).
class LogCapture : public log4cpp::AppenderSkeleton {
 public:
  LogCapture();
  ~LogCapture() override;
  std::vector<std::string> Messages() const;
  bool Contains(const std::string& fragment) const;
  void close() override {}
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent& event) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace testsupport
