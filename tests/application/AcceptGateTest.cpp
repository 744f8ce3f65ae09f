// The gate in front of a real civetweb: civetweb's accept() must land in the gate, a
// connection beyond the limit is answered 503 and closed without reaching a worker,
// and a connection's close gives its slot back under the key the gate took it with.
#include <CivetServer.h>
#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "application/AcceptGate.h"

namespace {

using testsupport::Connection;

// Hang guard only: every wait ends as soon as its condition holds.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class AcceptGateTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kLimit = 2;

  void Start(std::size_t limit, bool loopback_too) {
    CivetCallbacks callbacks;
    callbacks.connection_close = &AcceptGate::ConnectionClosed;
    // Fewer workers than the test's connections: a refused one must not need a worker.
    server_ = std::make_unique<CivetServer>(
        std::vector<std::string>{"listening_ports", "127.0.0.1:0", "num_threads", "3", "request_timeout_ms", "20000"},
        &callbacks);
    port_ = server_->getListeningPorts().at(0);
    gate_ = std::make_unique<AcceptGate>(log4cpp::Category::getInstance("AcceptGateTest"), limit,
                                         std::vector<AcceptGate::Port>{{port_, false}}, loopback_too);
  }
  void TearDown() override {
    server_.reset();
    gate_.reset();
  }

  std::size_t Held() const { return gate_->Held("127.0.0.1"); }

  std::unique_ptr<CivetServer> server_;
  std::unique_ptr<AcceptGate> gate_;
  int port_ = 0;
};

TEST_F(AcceptGateTest, RefusesBeyondTheLimitAndTakesBackClosedConnections) {
  Start(kLimit, /*loopback_too=*/true);
  // Idle connections, as a slow client holds them: each keeps a worker.
  auto first = std::make_unique<Connection>(port_);
  Connection second(port_);
  ASSERT_TRUE(WaitFor([&] { return Held() == kLimit; })) << Held();

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("refused connection " + std::to_string(i));
    Connection refused(port_);
    const std::string answer = refused.ReceiveAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n", 0), 0u) << answer;
  }
  EXPECT_EQ(gate_->Refused(), 3u);
  EXPECT_EQ(Held(), kLimit);

  // The worker sees the client go, civetweb closes, the slot comes back, and the
  // next connection is served.
  first.reset();
  ASSERT_TRUE(WaitFor([&] { return Held() == kLimit - 1; })) << Held();
  const testsupport::HttpResponse served = testsupport::Exchange(port_, "GET /nothing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(served.status, 404) << served.raw;
  EXPECT_EQ(gate_->Refused(), 3u);
  EXPECT_TRUE(WaitFor([&] { return Held() == kLimit - 1; })) << Held();
}

TEST_F(AcceptGateTest, LoopbackIsNotLimitedUnlessAsked) {
  Start(1, /*loopback_too=*/false);
  Connection first(port_);
  Connection second(port_);
  const testsupport::HttpResponse served = testsupport::Exchange(port_, "GET /nothing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(served.status, 404) << served.raw;
  EXPECT_EQ(gate_->Refused(), 0u);
  EXPECT_EQ(Held(), 0u);
}

}  // namespace
