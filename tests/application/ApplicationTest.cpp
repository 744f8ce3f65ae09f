// One application run at a time with the real platform and web server. Runs inside
// tools/sandbox/run-in-sandbox.sh (set-up touches /etc/network).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/Application.h"
#include "application/SignalExitChannel.h"

namespace {

// Closes a descriptor when leaving the scope.
struct Fd {
  explicit Fd(int fd_) : fd(fd_) {}
  ~Fd() {
    // A failed socket() gives -1, which must not reach close().
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Takes the port in host byte order and stores it in network order. Port 0 leaves the choice to
// the kernel at bind time.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binds to port 0 so that the kernel picks an unused port, then asks getsockname() which one it
// was. The socket closes on return, so the application can bind the number itself. Gives -1 on
// failure, which SetUp checks.
int FreePort() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

// The body of a 200 answer to GET path, or "" when the server does not answer (yet).
std::string HttpGetBody(int port, const std::string& path) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  // After 10 s without data recv() fails and the read loop ends, so a silent server makes the test
  // fail instead of hang.
  timeval hang_guard{10, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &hang_guard, sizeof hang_guard);
  sockaddr_in addr = Loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return "";
  }
  // The read loop below ends at the end of the stream, so the request uses HTTP/1.0, where the
  // server closes the connection after its answer unless asked otherwise.
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; SIGPIPE would
  // otherwise end the whole test process.
  if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string response;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(s.fd, buffer, sizeof buffer, 0)) > 0) {
    response.append(buffer, static_cast<size_t>(n));
  }
  const auto body = response.find("\r\n\r\n");
  // The first 12 characters are the version and the status code. An empty or shorter response
  // compares unequal, so it also ends up as "".
  if (response.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) {
    return "";
  }
  return response.substr(body + 4);
}

// Retries until the body is not empty. An empty 200 answer counts as not served yet, so path must
// be one that answers with content.
std::string WaitForBody(int port, const std::string& path) {
  for (int attempt = 0; attempt < 300; ++attempt) {  // hang guard, about 30 s
    const std::string body = HttpGetBody(port, path);
    if (!body.empty()) return body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program: the channel keeps the event loop of a run waiting for an exit request.
    ASSERT_TRUE(SignalExitChannel::Open());
    // mkdtemp() writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/ostrel-application-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    // Set only once the directory exists; TearDown removes nothing while dir_ is empty.
    dir_ = dir_template;
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    log_file_ = dir_ + "/application.log";
    std::ofstream(dir_ + "/log.conf") << "log4cpp.rootCategory=DEBUG, file\n"
                                      << "log4cpp.appender.file=FileAppender\n"
                                      << "log4cpp.appender.file.fileName=" << log_file_ << "\n"
                                      << "log4cpp.appender.file.layout=PatternLayout\n"
                                      << "log4cpp.appender.file.layout.ConversionPattern=%m%n\n";
    std::ofstream(dir_ + "/server.conf") << "{}\n";
    args_ = {"ostrelserver", "--config=" + dir_ + "/server.conf", "--logconf=" + dir_ + "/log.conf",
             "--server.docroot=" + dir_, "--server.listen=127.0.0.1:" + std::to_string(port_),
             // No SocketCAN in the sandbox: the CAN subsystem joins an emulated bus.
             "--platform.canbus.0.emulation=" + dir_ + "/bus"};
    // argv_ points into the strings of args_, so args_ must not change from here on.
    for (auto& arg : args_) argv_.push_back(&arg[0]);
    argv_.push_back(nullptr);
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::system(("rm -rf '" + dir_ + "'").c_str());
    }
  }

  // May be called several times in a test: each application gets the same port, directory and log
  // file. The count comes from args_, so it leaves out the closing null pointer of argv_.
  Application::Ptr CreateApp() { return Application::Create(static_cast<int>(args_.size()), argv_.data()); }

  // Runs app on this thread; another thread reads GET /api once it is served and
  // then asks the application to end with request.
  generic::ExitStatus RunUntilServedThenExit(const Application::Ptr& app, generic::ExitStatus request,
                                             std::string* api_body) {
    // The lambda holds references to locals and to the caller's string, which stay valid because
    // the thread is joined before the return. Exit() is called even when WaitForBody gave up, so a
    // server that never answers still gets its request to end.
    std::thread client([&] {
      *api_body = WaitForBody(port_, "/api");
      app->Exit(request);
    });
    const generic::ExitStatus status = app->Run();
    client.join();
    return status;
  }

  // The pattern %m%n in log.conf writes the bare message, so a line begins with the message text
  // and can be matched by prefix. A log file that does not exist gives an empty list.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  int port_ = -1;
  std::string log_file_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

TEST_F(ApplicationTest, ExitWithRestartEndsTheRunAndANewApplicationServesAgain) {
  std::string body;
  Application::Ptr first = CreateApp();
  EXPECT_EQ(RunUntilServedThenExit(first, generic::RESTART, &body), generic::RESTART);
  EXPECT_EQ(body, R"([{"id":"v1"}])");
  // Dropped before the second application is created, since both are told to use the same port.
  first.reset();

  // The first run has given the port back.
  body.clear();
  Application::Ptr second = CreateApp();
  EXPECT_EQ(RunUntilServedThenExit(second, generic::GOOD, &body), generic::GOOD);
  EXPECT_EQ(body, R"([{"id":"v1"}])");
}

TEST_F(ApplicationTest, FailedWebserverSetupStopsSetUpButCleansUpCompletely) {
  // Holds the port chosen in SetUp until the test ends, so the web server cannot bind it. The
  // socket also listens, because Linux then refuses the port even to a server that sets
  // SO_REUSEADDR.
  Fd blocker(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = Loopback(port_);
  ASSERT_EQ(::bind(blocker.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker.fd, 1), 0);

  // The temporary pointer is dropped at the end of this statement, before the log is read, so
  // lines written on destruction would be seen too.
  EXPECT_EQ(CreateApp()->Run(), generic::ERROR_SETUP);

  const std::vector<std::string> lines = LogLines();
  auto position = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
    }
    return -1L;
  };
  // Absent because set-up has to stop at the web server.
  EXPECT_EQ(position("Setting up resources..."), -1);
  const std::vector<std::string> expected_order = {
      "Starting Quendo Ostrelbox Server",  "Setting up webserver...",     "SetupWebserver: Failed to start webserver",
      "Shuting down Quendo Ostrelbox Server", "Cleaning up resources...", "Cleaning up webserver...",
      "Cleaning up core...",
  };
  // Starting at -1 makes one comparison cover both order and presence: a missing line has position
  // -1, which is not greater than any earlier position.
  long previous = -1;
  for (const auto& line : expected_order) {
    const long at = position(line);
    EXPECT_GT(at, previous) << line;
    previous = at;
  }
}

}  // namespace
