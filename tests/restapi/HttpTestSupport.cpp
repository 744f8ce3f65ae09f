/*
 * Runs a civetweb server inside the test process and talks to it over plain loopback sockets, so
 * tests see the exact bytes of an answer. A test builds an ApiServer, makes request text with
 * BuildRequest or by hand, and passes it to Exchange, which connects, sends, half-closes, reads to
 * the end and parses. Tests that need other timing drive a Connection themselves. LogCapture
 * gathers what the handler logs meanwhile; it is filled from server threads and read by the test,
 * so a mutex guards its messages.
 */
#include "HttpTestSupport.h"

#include <arpa/inet.h>
#include <log4cpp/Category.hh>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

// policy_ is declared before handler_ and so is set first; handler_ is built from the member,
// since the parameter has been moved from by then.
ApiServer::ApiServer(remoteitf::IResource::Ptr root, std::vector<std::string> extra_options,
                     std::shared_ptr<restapi::AccessPolicy> policy)
    : policy_(std::move(policy)), handler_(restapi::RESTRequestHandler::Create("/api/", std::move(root), policy_)) {
  std::vector<std::string> options{"listening_ports", "127.0.0.1:0", "num_threads", "8",
                                   "request_timeout_ms", "3000"};
  // Civetweb takes the last value of a repeated option, so a caller's request_timeout_ms of 300
  // replaces the 3000 above.
  options.insert(options.end(), extra_options.begin(), extra_options.end());
  server_ = policy_ ? std::make_unique<CivetServer>(options, &restapi::AccessPolicy::Callbacks(), policy_.get())
                    : std::make_unique<CivetServer>(options);
  server_->addHandler("/api$|/api/**", handler_.get());
  auto ports = server_->getListeningPorts();
  if (ports.empty() || ports[0] <= 0) {
    throw std::runtime_error("server has no listening port");
  }
  port_ = ports[0];
}

ApiServer::~ApiServer() { Stop(); }

// Destroying the CivetServer stops it. server_ is null afterwards, so handlers must be added
// earlier; a second Stop, as from the destructor, does nothing.
void ApiServer::Stop() { server_.reset(); }

void ApiServer::AddHandler(const std::string& pattern, std::shared_ptr<CivetHandler> handler) {
  // The shared pointer is stored before registration because the server gets a raw pointer.
  extra_handlers_.push_back(handler);
  server_->addHandler(pattern, handler.get());
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (header.first == name) return true;
  }
  return false;
}

// Returns the first value under exactly this spelling, and an empty string both for a missing and
// for an empty header; HasHeader tells these apart.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (header.first == name) return header.second;
  }
  return {};
}

std::vector<std::string> HttpResponse::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::string>& header_lines, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : header_lines) request += line + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval guard{30, 0};  // hang guard only
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof(guard));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A constructor that throws gets no destructor call, so the socket has to be closed before the
  // throw.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

Connection::~Connection() { Close(); }

void Connection::Send(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a closed peer show as an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse and close early; the answer tells
    sent += static_cast<size_t>(n);
  }
}

void Connection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string Connection::ReceiveAll() {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::string Connection::ReceiveUntil(const std::string& marker) {
  std::string data;
  char byte;
  // Reading single bytes leaves whatever follows the marker in the socket for a later ReceiveAll.
  while (data.find(marker) == std::string::npos && ::recv(fd_, &byte, 1, 0) == 1) {
    data += byte;
  }
  return data;
}

void Connection::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Linger switched on with zero seconds makes close drop unsent data and send RST.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }
  ::close(fd_);
  fd_ = -1;
}

HttpResponse Parse(const std::string& raw) {
  HttpResponse response;
  response.raw = raw;
  size_t head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) response.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  response.status_line = head.substr(0, line_end);
  if (response.status_line.compare(0, 9, "HTTP/1.1 ") == 0 || response.status_line.compare(0, 9, "HTTP/1.0 ") == 0) {
    // The prefix is nine characters long, so "HTTP/1.1 206 Partial Content" is read from "206" on.
    response.status = std::atoi(response.status_line.c_str() + 9);
  }
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return response;
}

HttpResponse Exchange(int port, const std::string& raw_request) {
  Connection connection(port);
  connection.Send(raw_request);
  connection.ShutdownWrite();
  return Parse(connection.ReceiveAll());
}

LogCapture::LogCapture() : log4cpp::AppenderSkeleton("capture") {
  auto& category = log4cpp::Category::getInstance("RESTRequestHandler");
  category.setPriority(log4cpp::Priority::DEBUG);
  category.addAppender(*this);  // by reference: the category does not own it
  // Keeps the messages from also reaching the appenders of parent categories.
  category.setAdditivity(false);
}

LogCapture::~LogCapture() { log4cpp::Category::getInstance("RESTRequestHandler").removeAppender(this); }

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& message : messages_) {
    if (message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::_append(const log4cpp::LoggingEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(event.message);
}

}  // namespace testsupport
