// ostrel-bench-rest: what one REST request costs the server, in instructions.
//
// The server's REST handler and resource tree (api, v1, devicemanager with 127
// discovered and saved devices of 4 loops on an in-process bus) behind a civetweb
// server on loopback; this program's main thread is the client, one connection
// per request as civetweb (keep-alive off) makes every client do. Under callgrind
// with --collect-atstart=no and
// --toggle-collect='restapi::RESTRequestHandler::HandleAllRequests*' only the
// handler's work is counted (tree walk, operation, JSON, response, its
// logging), so instructions per request = Ir / requests, whatever the machine's
// load (bench/run.sh runs it so). Wall-clock figures of the same run are printed
// too.
//
// Threads: civetweb's workers run the handler; the main thread sends requests and
// waits for each answer before the next, so the devices are never touched by two
// threads at once here. Writes key=value lines to --out (default: standard error).
//
// --path /metrics asks the metrics handler instead (a scrape, counted with
// --toggle-collect='restapi::MetricsHandler::handleGet*'); every loop then holds
// a quick info with all its values present, as a busy plant's loops do (--values 1
// gives the loops these values for any path).
//
// --errors N stores N errors per device (in the error-list files, before the server
// starts), for GETs of an error list. --accept-encoding TEXT sends that header with
// every request, as a browser does. --changing 1 gives every loop a new quick info
// before each request: what a browser's poll meets when the loops have all been
// polled since its last one.
//
// --port 0 (the default) listens on a port the system picks, so that the benchmark
// never meets another program's port; the port taken is written as port=N.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CivetServer.h>
#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <log4cpp/PropertyConfigurator.hh>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchFrames.h"
#include "BenchOptions.h"
#include "CountedRegion.h"
#include "InProcessServer.h"
#include "domain/devices/ErrorData.h"
#include "domain/devices/ErrorListFile.h"
#include "domain/export/Metrics.h"
#include "restapi/MetricsHandler.h"
#include "remoteitf/Resource.h"
#include "restapi/RESTRequestHandler.h"

namespace {

using namespace bench;

struct Args {
  std::string path = "/api/v1/devicemanager/devices/5/cloops/0";
  unsigned requests = 2000;
  unsigned port = 0;
  unsigned devices = 127;
  unsigned errors = 0;
  unsigned values = 0;
  unsigned changing = 0;
  std::string accept_encoding;
  std::string logconf;
  std::string errlist_dir;
  std::string out;
};

[[noreturn]] void Usage(const std::string& error) {
  std::fprintf(stderr,
               "ostrel-bench-rest: %s\n"
               "Usage: ostrel-bench-rest --logconf FILE --errlist-dir DIR [--path URL-PATH] [--requests N]\n"
               "                         [--port N] [--devices N] [--errors N] [--values 0|1] [--changing 0|1]\n"
               "                         [--accept-encoding TEXT] [--out FILE]\n",
               error.c_str());
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  const std::vector<Option> options = {
      TextOption("--path", &a.path),
      NumberOption("--requests", &a.requests),
      NumberOption("--port", &a.port),
      NumberOption("--devices", &a.devices),
      NumberOption("--errors", &a.errors),
      NumberOption("--values", &a.values),
      NumberOption("--changing", &a.changing),
      TextOption("--accept-encoding", &a.accept_encoding),
      TextOption("--logconf", &a.logconf),
      TextOption("--errlist-dir", &a.errlist_dir),
      TextOption("--out", &a.out),
  };
  const std::string error = ParseOptions(argc, argv, options);
  if (!error.empty()) Usage(error);
  if (a.logconf.empty() || a.errlist_dir.empty()) Usage("--logconf and --errlist-dir are required");
  if (a.requests == 0 || a.port > 65535 || a.devices < 1 || a.devices > 127 || a.values > 1 || a.changing > 1) {
    Usage("out of range");
  }
  return a;
}

// One GET on a new connection; the whole answer (the server closes the connection).
std::string Get(unsigned port, const std::string& path, const std::string& accept_encoding) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!accept_encoding.empty()) request += "Accept-Encoding: " + accept_encoding + "\r\n";
  request += "\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// count distinct errors in every device's error-list file, as a full memory of
// the devices leaves them: every 5 s from 2026-01-01, text ids 1 to 300, all addresses.
void StoreErrors(const std::string& errlist_dir, unsigned devices, unsigned count) {
  std::vector<domain::ErrorData> entries;
  const boost::posix_time::ptime start(boost::gregorian::date(2026, 1, 1));
  for (unsigned i = 0; i < count; ++i) {
    entries.push_back({start + boost::posix_time::seconds(5 * i), i % 256, static_cast<uint16_t>(1 + i % 300)});
  }
  const std::string text = domain::ErrorListFile::Render(entries);
  for (unsigned d = 0; d < devices; ++d) {
    domain::ErrorListFile(errlist_dir, std::to_string(AddressOf(d))).Write(text);
  }
}

// Every loop a quick info of its own values, stamped now.
void GiveEveryLoopValues(InProcessServer& server, unsigned devices, unsigned round) {
  for (unsigned d = 0; d < devices; ++d) {
    for (unsigned loop = 0; loop < 4; ++loop) {
      const auto rtemp = static_cast<int16_t>(-150 + 7 * d + loop + 13 * (round % 16));
      server.port->Inject(QuickInfoFrame(AddressOf(d), loop, rtemp, true));
    }
  }
  server.io.poll();
}

// The REST handler's GETs between the markers of the count under qemu-arm
// (CountedRegion.h): the counterpart of callgrind's --toggle-collect on
// HandleAllRequests, with handleGet's own few instructions more.
class CountedGets : public CivetHandler {
 public:
  explicit CountedGets(CivetHandler& handler) : handler_(handler) {}
  bool handleGet(CivetServer* server, struct mg_connection* conn) override {
    ostrel_bench_count_start();
    const bool handled = handler_.handleGet(server, conn);
    ostrel_bench_count_stop();
    return handled;
  }

 private:
  CivetHandler& handler_;
};

// The port civetweb listens on (the one the system picked for port 0).
unsigned ListeningPort(CivetServer& web) {
  struct mg_server_port ports[4];
  const int count = mg_get_server_ports(web.getContext(), 4, ports);
  if (count < 1 || ports[0].port <= 0) throw std::runtime_error("civetweb names no listening port");
  return static_cast<unsigned>(ports[0].port);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  try {
    log4cpp::PropertyConfigurator::configure(args.logconf);
    boost::filesystem::create_directories(args.errlist_dir);
    if (args.errors > 0) StoreErrors(args.errlist_dir, args.devices, args.errors);
    InProcessServer server(args.devices, 4, args.errlist_dir);

    auto root = remoteitf::Resource::Create("api");
    auto v1 = remoteitf::Resource::Create("v1");
    root->AddChild(v1);
    v1->AddChild(server.manager);
    restapi::RESTRequestHandler handler("/api/", root);
    CountedGets counted(handler);
    const std::vector<std::string> options = {"document_root", args.errlist_dir, "listening_ports",
                                              "127.0.0.1:" + std::to_string(args.port)};
    CivetServer web(options);
    web.addHandler("/api$|/api/**", &counted);
    domain::MetricsSources sources;
    sources.devices = server.manager;
    sources.bus = server.bus;
    sources.version = "bench";
    restapi::MetricsHandler metrics(
        [sources](util::PrometheusText& out) {
          domain::WriteMetrics(sources, util::Counters(), boost::posix_time::microsec_clock::local_time(), out);
        },
        nullptr);
    web.addHandler("/metrics$", &metrics);
    if (args.path == "/metrics" || args.values == 1 || args.changing == 1) {
      GiveEveryLoopValues(server, args.devices, 0);
    }
    const unsigned port = ListeningPort(web);

    const std::string first = Get(port, args.path, args.accept_encoding);
    if (first.rfind("HTTP/1.1 200", 0) != 0) {
      std::fprintf(stderr, "ostrel-bench-rest: GET %s answered: %.200s\n", args.path.c_str(), first.c_str());
      return 1;
    }
    std::vector<double> latencies;
    latencies.reserve(args.requests);
    unsigned failed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < args.requests; ++i) {
      // No request is in flight here: the event loop's work does not meet a worker's.
      if (args.changing == 1) GiveEveryLoopValues(server, args.devices, i + 1);
      const auto r0 = std::chrono::steady_clock::now();
      if (Get(port, args.path, args.accept_encoding).rfind("HTTP/1.1 200", 0) != 0) ++failed;
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::sort(latencies.begin(), latencies.end());

    FILE* out = args.out.empty() ? stderr : std::fopen(args.out.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write " + args.out);
    std::fprintf(out, "path=%s\nrequests=%u\nfailed=%u\n", args.path.c_str(), args.requests, failed);
    std::fprintf(out, "port=%u\n", port);
    std::fprintf(out, "answer_bytes=%zu\n", first.size());
    const std::size_t head_end = first.find("\r\n\r\n");
    std::fprintf(out, "body_bytes=%zu\n", head_end == std::string::npos ? 0 : first.size() - head_end - 4);
    std::fprintf(out, "requests_per_s_wall=%.0f\n", args.requests / wall);
    std::fprintf(out, "p50_ms=%.3f\np99_ms=%.3f\n", latencies[latencies.size() / 2],
                 latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]);
    if (out != stderr) std::fclose(out);
    web.close();
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-bench-rest: %s\n", e.what());
    return 1;
  }
}
