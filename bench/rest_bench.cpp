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
// a quick info with all its values present, as a busy plant's loops do.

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
#include "InProcessServer.h"
#include "domain/export/Metrics.h"
#include "restapi/MetricsHandler.h"
#include "remoteitf/Resource.h"
#include "restapi/RESTRequestHandler.h"

namespace {

using namespace bench;

struct Args {
  std::string path = "/api/v1/devicemanager/devices/5/cloops/0";
  unsigned requests = 2000;
  unsigned port = 18080;
  unsigned devices = 127;
  std::string logconf;
  std::string errlist_dir;
  std::string out;
};

[[noreturn]] void Usage(const std::string& error) {
  std::fprintf(stderr,
               "ostrel-bench-rest: %s\n"
               "Usage: ostrel-bench-rest --logconf FILE --errlist-dir DIR [--path URL-PATH] [--requests N]\n"
               "                         [--port N] [--devices N] [--out FILE]\n",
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
      TextOption("--logconf", &a.logconf),
      TextOption("--errlist-dir", &a.errlist_dir),
      TextOption("--out", &a.out),
  };
  const std::string error = ParseOptions(argc, argv, options);
  if (!error.empty()) Usage(error);
  if (a.logconf.empty() || a.errlist_dir.empty()) Usage("--logconf and --errlist-dir are required");
  if (a.requests == 0 || a.port == 0 || a.port > 65535 || a.devices < 1 || a.devices > 127) Usage("out of range");
  return a;
}

// One GET on a new connection; the whole answer (the server closes the connection).
std::string Get(unsigned port, const std::string& path) {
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
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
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

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  try {
    log4cpp::PropertyConfigurator::configure(args.logconf);
    boost::filesystem::create_directories(args.errlist_dir);
    InProcessServer server(args.devices, 4, args.errlist_dir);

    auto root = remoteitf::Resource::Create("api");
    auto v1 = remoteitf::Resource::Create("v1");
    root->AddChild(v1);
    v1->AddChild(server.manager);
    restapi::RESTRequestHandler handler("/api/", root);
    const std::vector<std::string> options = {"document_root", args.errlist_dir, "listening_ports",
                                              "127.0.0.1:" + std::to_string(args.port)};
    CivetServer web(options);
    web.addHandler("/api$|/api/**", &handler);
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
    if (args.path == "/metrics") {
      for (unsigned d = 0; d < args.devices; ++d) {
        for (unsigned loop = 0; loop < 4; ++loop) {
          server.port->Inject(QuickInfoFrame(AddressOf(d), loop, static_cast<int16_t>(-150 + 7 * d + loop), true));
        }
      }
      server.io.poll();
    }

    const std::string first = Get(args.port, args.path);
    if (first.rfind("HTTP/1.1 200", 0) != 0) {
      std::fprintf(stderr, "ostrel-bench-rest: GET %s answered: %.200s\n", args.path.c_str(), first.c_str());
      return 1;
    }
    std::vector<double> latencies;
    latencies.reserve(args.requests);
    unsigned failed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < args.requests; ++i) {
      const auto r0 = std::chrono::steady_clock::now();
      if (Get(args.port, args.path).rfind("HTTP/1.1 200", 0) != 0) ++failed;
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::sort(latencies.begin(), latencies.end());

    FILE* out = args.out.empty() ? stderr : std::fopen(args.out.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write " + args.out);
    std::fprintf(out, "path=%s\nrequests=%u\nfailed=%u\n", args.path.c_str(), args.requests, failed);
    std::fprintf(out, "answer_bytes=%zu\n", first.size());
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
