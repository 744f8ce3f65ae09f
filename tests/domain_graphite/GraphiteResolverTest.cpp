// Host names through the resolver, against a resolver of the test's own: the case
// runs in the board sandbox (tools/sandbox), whose network namespace has nothing but
// its loopback and a veth pair, with its own /etc/hosts (a name for loopback) and a
// resolv.conf that names a server on that loopback, where none listens. A name that
// /etc/hosts lacks fails at once, and no query leaves the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "GraphiteFixture.h"

using boost::posix_time::time_from_string;
using graphitetest::GraphiteClientTest;
using graphitetest::LineServer;

namespace {

// Replaces a file of the sandbox's private /etc; a link is replaced, never written through.
void ReplaceFile(const std::string& path, const std::string& text) {
  ::unlink(path.c_str());
  std::ofstream out(path);
  out << text;
  out.close();
  ASSERT_TRUE(out) << path;
}

class GraphiteResolverTest : public GraphiteClientTest {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("OSTREL_SANDBOX");
    ASSERT_TRUE(sandbox != nullptr && std::string(sandbox) == "1")
        << "this case writes /etc/hosts and /etc/resolv.conf: run it through tools/sandbox/run-in-sandbox.sh";
    ReplaceFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 graphite.box.test\n");
    ReplaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    ReplaceFile("/etc/nsswitch.conf", "hosts: files dns\n");
    GraphiteClientTest::SetUp();
  }
};

// A host name other than "localhost" goes through the resolver.
TEST_F(GraphiteResolverTest, ResolvesHostNames) {
  LineServer server(io_, 0, true);
  auto client = MakeClient(server.Port());
  const auto t = time_from_string("2016-05-02 13:04:05");

  options_->values["logclient.host"] = "no-such-host.invalid";
  client->SendData("a", 1, t);
  ASSERT_TRUE(RunUntil([&] { return !Lines("ERROR").empty(); }));
  const auto errors = Lines("ERROR");
  // Either the resolver answers or the attempt times out, depending on the DNS set-up.
  EXPECT_TRUE(StartsWith(errors[0], "Send: Failed to send message to logclient: resolve: ") ||
              StartsWith(errors[0], "Send: Failed to connect to no-such-host.invalid:"))
      << errors[0];

  // A name for loopback from /etc/hosts, when the machine has one besides localhost.
  std::string name;
  std::ifstream hosts("/etc/hosts");
  for (std::string line; name.empty() && std::getline(hosts, line);) {
    std::istringstream fields(line);
    std::string address;
    fields >> address;
    for (std::string alias; fields >> alias;) {
      if (address == "127.0.0.1" && alias != "localhost" && alias[0] != '#') {
        name = alias;
        break;
      }
    }
  }
  if (name.empty()) {
    GTEST_SKIP() << "no loopback name besides localhost in /etc/hosts";
  }
  options_->values["logclient.host"] = name;
  RunFor(timing_.retry_delay + std::chrono::milliseconds(50));
  client->SendData("b", 2, t);
  ASSERT_TRUE(RunUntil([&] { return !server.Received().empty(); }));
  EXPECT_EQ(server.Received(), "b 2 1462194245\n");
}

}  // namespace
