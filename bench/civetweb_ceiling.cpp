// ostrel-bench-civetweb: the fastest a civetweb server of this machine answers the
// API's requests. Same web server library, same options as the server (document
// root and listening ports, civetweb's defaults otherwise), same URI pattern and
// the same response head; the body of each path is a fixed text read at start
// (the server's own answer, fetched beforehand). No resource tree, no JSON
// rendering, no logging: the ceiling the REST handler is measured against. A path
// may have a gzip body too (--gzip-body, the server's own compressed answer): a
// request that accepts gzip gets it with the head the server sends then.
//
// Threads: civetweb's workers call the handler; the body map is filled before the
// server starts and only read afterwards. The main thread waits for a signal.

#include <CivetServer.h>
#include <civetweb.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

class FixedBodyHandler : public CivetHandler {
 public:
  FixedBodyHandler(std::map<std::string, std::string> bodies, std::map<std::string, std::string> gzip_bodies)
      : bodies_(std::move(bodies)), gzip_bodies_(std::move(gzip_bodies)) {}

  bool handleGet(CivetServer*, struct mg_connection* conn) override {
    const struct mg_request_info* info = mg_get_request_info(conn);
    std::string path = info && info->local_uri ? info->local_uri : "";
    if (info && info->query_string) path += std::string("?") + info->query_string;
    const char* accept = mg_get_header(conn, "Accept-Encoding");
    const auto gzip = accept != nullptr && std::strstr(accept, "gzip") != nullptr ? gzip_bodies_.find(path)
                                                                                   : gzip_bodies_.end();
    const bool compressed = gzip != gzip_bodies_.end();
    const auto it = compressed ? gzip : bodies_.find(path);
    if (it == bodies_.end()) {
      static const char kNotFound[] =
          "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
          "Not Found";
      mg_write(conn, kNotFound, sizeof(kNotFound) - 1);
      return true;
    }
    // The head the server writes: status line, content type, date, length.
    char date[64];
    const std::time_t now = std::time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::string message = compressed ? "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                                       "Content-Type: application/json; charset=UTF-8\r\nVary: Accept-Encoding\r\nDate: "
                                     : "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: ";
    message += date;
    message += "\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n";
    message += it->second;
    mg_write(conn, message.data(), message.size());
    return true;
  }

 private:
  const std::map<std::string, std::string> bodies_;
  const std::map<std::string, std::string> gzip_bodies_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "8081";
  std::string docroot = "/tmp";
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::string> gzip_bodies;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "ostrel-bench-civetweb: %s needs a value\n", opt.c_str());
      return 2;
    }
    const std::string val = argv[++i];
    if (opt == "--listen") {
      listen = val;
    } else if (opt == "--docroot") {
      docroot = val;
    } else if (opt == "--body" || opt == "--gzip-body") {
      // PATH=FILE; the path may hold a query with "=", the file name does not
      const auto eq = val.rfind('=');
      std::ifstream in(eq == std::string::npos ? "" : val.substr(eq + 1), std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "ostrel-bench-civetweb: --body %s: cannot read the file\n", val.c_str());
        return 2;
      }
      std::ostringstream text;
      text << in.rdbuf();
      (opt == "--body" ? bodies : gzip_bodies)[val.substr(0, eq)] = text.str();
    } else {
      std::fprintf(stderr,
                   "Usage: ostrel-bench-civetweb [--listen PORT] [--docroot DIR] --body PATH=FILE ...\n"
                   "                             [--gzip-body PATH=FILE ...]\n");
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by civetweb's threads

  mg_init_library(0);
  {
    const std::vector<std::string> options = {"document_root", docroot, "listening_ports", listen};
    CivetServer server(options);
    FixedBodyHandler handler(bodies, gzip_bodies);
    server.addHandler("/api$|/api/**", handler);
    std::printf("ostrel-bench-civetweb: listening on %s, %zu bodies\n", listen.c_str(), bodies.size());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&signals, &signal_number);
  }
  mg_exit_library();
  return 0;
}
