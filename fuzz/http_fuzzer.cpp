// Whole HTTP requests as a client sends them, over a loopback connection into the
// real web server: civetweb with the box's options, the access policy (Host check,
// cross-origin refusal, digest login), the REST handler with its body reading and
// uploads, the metrics and the document root. Two servers, started once: one with
// login off (the default), one with login on and a full and a read-only user. The
// first byte of an input picks the server; the rest goes out as it is, then the
// connection is half-closed, so a body announced longer than it is ends there
// instead of waiting for the request timeout.
//
// Properties: every answer starts with a status line (a request is never answered
// headless, however it is framed), "HTTP/1.x NNN " for a request line that is
// well-formed; the server answers within its request timeout; nothing leaks; no
// sanitizer report in any worker.
//
// civetweb itself is Debian's library and not instrumented: the coverage that guides
// the fuzzer is that of our handlers, which run on civetweb's workers while this
// thread waits for the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "FakeLogClient.h"
#include "FakeOptions.h"
#include "FuzzSupport.h"
#include "TestResources.h"
#include "application/WebServer.h"
#include "domain/devices/DeviceManager.h"
#include "domain/export/Metrics.h"
#include "domain_manager/ManagerTestSupport.h"
#include "util/BoxCounters.h"
#include "util/FileDescriptor.h"

namespace {

// Longer than the server's request timeout: a request is always answered or closed
// before, so the wait never cuts an answer short.
constexpr int kRequestTimeoutMs = 1000;
constexpr int kAnswerWaitMs = 4000;

// The API of the server tests (echo, uploads with a size limit, every answer kind,
// operations that throw) and a device manager with devices, on an event loop of its
// own as in the program.
struct Api {
  Api() : scratch("http"), bus(std::make_shared<testsupport::FakeFieldBus>(io)), work(io) {
    std::ofstream(scratch.Path("served.txt")) << "served by the API\n";
    recorder = std::make_shared<testsupport::Recorder>();
    root = testsupport::BuildTestTree(recorder, scratch.Path("served.txt"));
    manager = domain::DeviceManager::Create("devicemanager", [] {}, bus, io,
                                            std::make_shared<testsupport::FakeLogClient>(), scratch.Path().string());
    root->GetChildByID("v1")->AddChild(manager);
    for (unsigned char address : {1, 2}) {
      bus->Deliver(mgrtest::Alive(address, 2));
    }
    loop = std::thread([this] { io.run(); });
  }
  ~Api() {
    io.stop();
    loop.join();
  }
  fuzz::ScratchDir scratch;
  boost::asio::io_service io;
  std::shared_ptr<testsupport::FakeFieldBus> bus;
  boost::asio::io_service::work work;
  std::shared_ptr<testsupport::Recorder> recorder;
  remoteitf::Resource::Ptr root;
  domain::DeviceManager::Ptr manager;
  std::thread loop;
};

struct Server {
  Server(Api& api, const fuzz::ScratchDir& www, const std::map<std::string, std::string>& extra)
      : log(log4cpp::Category::getInstance("Application")), web(log) {
    testsupport::FakeOptions options({{"server.listen", "127.0.0.1:0"},
                                      {"server.docroot", www.Path().string()},
                                      {"server.threads", "8"},
                                      {"server.request_timeout_ms", std::to_string(kRequestTimeoutMs)},
                                      {"server.hosts", "box.example"}});
    for (const auto& entry : extra) options.values[entry.first] = entry.second;
    FUZZ_REQUIRE(web.Start(options), "the web server did not start");
    web.ServeApi(api.root);
    domain::MetricsSources sources;
    sources.devices = api.manager;
    sources.bus = api.bus;
    sources.version = "fuzz";
    FUZZ_REQUIRE(web.ServeMetrics(options,
                                  [sources](util::PrometheusText& out) {
                                    domain::WriteMetrics(sources, util::Counters(),
                                                         boost::posix_time::microsec_clock::local_time(), out);
                                  }),
                 "the metrics were not served");
    port = web.ListeningPorts().at(0);
  }
  log4cpp::Category& log;
  WebServer web;
  int port = 0;
};

struct Box {
  Box() : www("http-www") {
    std::ofstream(www.Path("index.html")) << "<html>box</html>\n";
    boost::filesystem::create_directories(www.Path("assets"));
    std::ofstream(www.Path("assets/app.js")) << "console.log(1);\n";
    // Both passwords are "secret"; outside the document root.
    std::ofstream(api.scratch.Path("htdigest")) << "admin:ostrelbox:7568bc9fc0d3461c15ff1d18d838a67c\n"
                                               << "guest:ostrelbox:fbf9440a9e91a133c0b69ac45cd4ff2e\n";
    open = std::make_unique<Server>(api, www, std::map<std::string, std::string>{});
    login = std::make_unique<Server>(api, www,
                                     std::map<std::string, std::string>{{"server.auth.file", api.scratch.Path("htdigest")},
                                                                        {"server.auth.full", "admin"},
                                                                        {"server.auth.read", "guest"}});
  }
  Api api;
  fuzz::ScratchDir www;
  std::unique_ptr<Server> open;
  std::unique_ptr<Server> login;
};

Box* box = nullptr;

// Sends request to port, half-closes, and reads until the server closes: the answer.
std::string Exchange(int port, const uint8_t* request, size_t size) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  FUZZ_REQUIRE(fd.Valid(), "no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server closes first, so each connection leaves a TIME_WAIT entry of its
  // address pair for a minute: at 3,000 connections a second one client address runs
  // out of ports within seconds. The source addresses take turns over 127.0.0.2-251.
  static unsigned connections = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + connections++ % 250);
  FUZZ_REQUIRE(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&source), sizeof source) == 0,
               std::string("no client address: ") + std::strerror(errno));
  // libFuzzer's SIGALRM (its time-out watch) interrupts any of the calls below: a
  // connect then completes on its own, and the others are repeated.
  int connected = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) {
    pollfd writable{fd.Get(), POLLOUT, 0};
    while (::poll(&writable, 1, kAnswerWaitMs) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  FUZZ_REQUIRE(connected == 0, std::string("the server took no connection: ") + std::strerror(errno));
  // A server that stops reading (an answer sent early) makes the rest of the request
  // fail to go out: that is its right, and the answer is still read.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd.Get(), request + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.Get(), SHUT_WR);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  char buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    FUZZ_REQUIRE(left > 0, "no end of the answer within " + std::to_string(kAnswerWaitMs) + " ms; got " +
                               std::to_string(answer.size()) + " bytes: " + answer.substr(0, 200));
    pollfd wait{fd.Get(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or reset)
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

// "HTTP/1.x NNN ".
bool StartsWithStatusLine(const std::string& answer) {
  const auto digit = [&answer](size_t at) { return std::isdigit(static_cast<unsigned char>(answer[at])) != 0; };
  return answer.size() >= 13 && (answer.compare(0, 9, "HTTP/1.1 ") == 0 || answer.compare(0, 9, "HTTP/1.0 ") == 0) &&
         answer[9] >= '1' && answer[9] <= '5' && digit(10) && digit(11) && answer[12] == ' ';
}

// "METHOD /target HTTP/1.x" and its line end: a request line the server can parse.
// civetweb names whatever stands in the place of the version of a request line it
// cannot parse in its 400 or 505 answer ("HTTP/2.1 505 ...", or the bytes up to the
// end of the headers, line breaks included): that answer is civetweb's own, before
// any of our code runs, and only to the client that sent the line.
bool WellFormedRequestLine(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
  const size_t end = text.find("\r\n");
  if (end == std::string::npos) return false;
  const std::string line = text.substr(0, end);
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == 0 || first == std::string::npos || last == first) return false;
  const std::string method = line.substr(0, first);
  const std::string target = line.substr(first + 1, last - first - 1);
  const std::string version = line.substr(last + 1);
  const auto visible = [](char c) { return c > ' ' && c < 127; };
  return std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         !target.empty() && target[0] == '/' && std::all_of(target.begin(), target.end(), visible) &&
         (version == "HTTP/1.1" || version == "HTTP/1.0");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::ShippedLogLevels();
  box = new Box();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Server& server = (data[0] & 1) != 0 ? *box->login : *box->open;
  const std::string answer = Exchange(server.port, data + 1, size - 1);
  // Nothing sent, nothing answered: civetweb closes a connection without a request.
  FUZZ_REQUIRE(answer.empty() || answer.compare(0, 5, "HTTP/") == 0,
               "an answer without a status line: " + answer.substr(0, 200));
  if (WellFormedRequestLine(data + 1, size - 1)) {
    FUZZ_REQUIRE(answer.empty() || StartsWithStatusLine(answer),
                 "a malformed status line for a request line that is not: " + answer.substr(0, 200));
  }
  box->api.recorder->Clear();
  return 0;
}
