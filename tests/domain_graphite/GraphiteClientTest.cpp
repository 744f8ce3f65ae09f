// The client against real TCP listeners on loopback, all on one io_service as in the
// server, where the client's callers run on the event loop. The resolution of host
// names needs a resolver of its own: GraphiteResolverTest.cpp, in the sandbox.
#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <functional>

#include "FakeEventSink.h"
#include "GraphiteFixture.h"
#include "domain/events/EventSink.h"
#include "util/BoxCounters.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::posix_time::time_from_string;
using domain::GraphiteClient;
using graphitetest::GraphiteClientTest;
using graphitetest::LineServer;

namespace {

TEST_F(GraphiteClientTest, SendsOneLinePerValue) {
  LineServer server(io_, 0, true);
  auto client = MakeClient(server.Port());
  // Read as UTC: 16923 days of 86400 s plus 47045 s give the 1462194245 in the expected lines.
  const auto t = time_from_string("2016-05-02 13:04:05");

  client->SendData("5.0.RTemp", std::string("21.5"), t);
  // Same number as above, but a float is written with six decimals while a string goes out
  // unchanged.
  client->SendData("5.0.RTemp", 21.5f, t);
  client->SendData("5.0.Out", -5, t);
  // Above the signed 32-bit range, so a conversion to int would show as a negative number.
  client->SendData("5.0.Count", 4000000000u, t);
  client->SendData("5.1.STemp", 0.25f, time_from_string("1970-01-01 00:00:10"));
  const std::string expected =
      "5.0.RTemp 21.5 1462194245\n"
      "5.0.RTemp 21.500000 1462194245\n"
      "5.0.Out -5 1462194245\n"
      "5.0.Count 4000000000 1462194245\n"
      "5.1.STemp 0.250000 10\n";
  ASSERT_TRUE(RunUntil([&] { return server.Received().size() >= expected.size(); }));
  EXPECT_EQ(server.Received(), expected);
  // All five values were handed over before the loop ran, and they share one connection.
  EXPECT_EQ(server.Accepted(), 1);

  const auto debug = Lines("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Send: Connecting to 127.0.0.1:" + std::to_string(server.Port())),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Send: Sending '5.0.Out -5 1462194245\n'"), debug.end());
  EXPECT_TRUE(Lines("ERROR").empty());
}

TEST_F(GraphiteClientTest, APrefixSetsTheBoxApartInASharedGraphite) {
  const struct {
    const char* name;
    const char* prefix;
    const char* expected;
  } cases[] = {
      {"none", "", "5.0.RTemp 21.5 1462194245\n"},
      {"dot added", "plant1.box07", "plant1.box07.5.0.RTemp 21.5 1462194245\n"},
      {"dot given", "box07.", "box07.5.0.RTemp 21.5 1462194245\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineServer server(io_, 0, true);
    // A dot is added only where the prefix lacks one, and an empty prefix must not leave a leading
    // dot.
    options_->values["logclient.prefix"] = c.prefix;
    auto client = MakeClient(server.Port());
    client->SendData("5.0.RTemp", std::string("21.5"), time_from_string("2016-05-02 13:04:05"));
    ASSERT_TRUE(RunUntil([&] { return server.Received().size() >= std::strlen(c.expected); }));
    EXPECT_EQ(server.Received(), c.expected);
  }
}

TEST_F(GraphiteClientTest, LinesSentDroppedAndFailedConnectionsAreCounted) {
  util::BoxCounters& counters = util::Counters();
  // The counters belong to the whole process and other tests move them too, so only differences
  // from these snapshots are checked.
  const uint64_t sent = counters.graphite_lines_sent;
  const uint64_t dropped = counters.graphite_lines_dropped;
  const uint64_t failures = counters.graphite_connect_failures;
  const auto t = time_from_string("2016-05-02 13:04:05");
  {
    LineServer server(io_, 0, true);
    auto client = MakeClient(server.Port());
    client->SendData("a", 1, t);
    client->SendData("b", 2, t);
    ASSERT_TRUE(RunUntil([&] { return counters.graphite_lines_sent - sent == 2; }));
  }
  auto client = MakeClient(UnusedPort());
  client->SendData("c", 3, t);  // lost with the refused connection
  ASSERT_TRUE(RunUntil([&] { return counters.graphite_connect_failures - failures == 1; }));
  client->SendData("d", 4, t);  // dropped within the retry delay
  EXPECT_EQ(counters.graphite_lines_sent - sent, 2u);
  EXPECT_EQ(counters.graphite_lines_dropped - dropped, 2u);
}

TEST_F(GraphiteClientTest, WithoutServerDropsValuesAndRetriesAfterADelay) {
  const uint16_t port = UnusedPort();
  timing_.retry_delay = std::chrono::milliseconds(1000);  // long enough to see the window on a slow machine
  auto client = MakeClient(port);
  const auto t = time_from_string("2016-05-02 13:04:05");
  const std::string where = "127.0.0.1:" + std::to_string(port);

  client->SendData("a", 1, t);
  ASSERT_TRUE(RunUntil([&] { return !Lines("ERROR").empty(); }));
  EXPECT_EQ(Lines("ERROR"), std::vector<std::string>{"Send: Failed to connect to " + where + ": Connection refused"});

  // Within the retry delay: dropped without new attempts, one line for the window.
  client->SendData("b", 2, t);
  client->SendData("c", 3, t);
  // Runs whatever is ready without waiting, so that a wrongly started connection attempt could
  // show up before the log is checked.
  io_.restart();
  io_.poll();
  EXPECT_EQ(Lines("ERROR").size(), 1u);
  EXPECT_EQ(Lines("WARN"), std::vector<std::string>{"Send: Dropping values until the next connection attempt to " + where});

  // The server comes back; after the delay the next value connects and is sent.
  LineServer server(io_, port, true);
  RunFor(timing_.retry_delay + std::chrono::milliseconds(50));
  client->SendData("d", 4, t);
  ASSERT_TRUE(RunUntil([&] { return !server.Received().empty(); }));
  // Only the new value arrives: a, b and c were dropped, not kept for the reconnect.
  EXPECT_EQ(server.Received(), "d 4 1462194245\n");
  EXPECT_EQ(Lines("ERROR").size(), 1u);
}

// The history sends again what an outage lost: the client tells it the stamps of the
// oldest and newest line lost, once, when a connection succeeds again.
TEST_F(GraphiteClientTest, TellsTheGapOfLostLinesOnceConnectedAgain) {
  const uint16_t port = UnusedPort();
  auto client = MakeClient(port);
  std::vector<std::string> gaps;
  client->SetGapHandler([&](const boost::posix_time::ptime& from, const boost::posix_time::ptime& to) {
    gaps.push_back(to_simple_string(from) + " - " + to_simple_string(to));
  });
  client->SendData("a", 1, time_from_string("2016-05-02 13:04:05"));  // refused: lost with the attempt
  ASSERT_TRUE(RunUntil([&] { return !Lines("ERROR").empty(); }));
  client->SendData("b", 2, time_from_string("2016-05-02 13:04:35"));  // within the retry delay: dropped
  EXPECT_TRUE(gaps.empty());

  LineServer server(io_, port, true);
  RunFor(timing_.retry_delay + std::chrono::milliseconds(50));
  client->SendData("c", 3, time_from_string("2016-05-02 13:05:05"));
  ASSERT_TRUE(RunUntil([&] { return !server.Received().empty(); }));
  client->SendData("d", 4, time_from_string("2016-05-02 13:05:35"));
  ASSERT_TRUE(RunUntil([&] { return server.Received().size() > 15; }));
  EXPECT_EQ(gaps, std::vector<std::string>{"2016-May-02 13:04:05 - 2016-May-02 13:04:35"});
}

// A box whose Graphite is away retries after every delay for as long as that lasts:
// one error and one warning for the outage, the attempts counted; the next outage
// writes its own.
TEST_F(GraphiteClientTest, AnOutageIsLoggedOnceHoweverOftenTheClientRetries) {
  testsupport::FakeEventSink events;
  const domain::EventSinkInstall install(events);
  util::BoxCounters& counters = util::Counters();
  const uint64_t failures = counters.graphite_connect_failures;
  const uint16_t port = UnusedPort();
  timing_.retry_delay = std::chrono::milliseconds(20);
  auto client = MakeClient(port);
  const auto t = time_from_string("2016-05-02 13:04:05");
  const std::string where = "127.0.0.1:" + std::to_string(port);

  ASSERT_TRUE(RunUntil([&] {
    client->SendData("a", 1, t);
    return counters.graphite_connect_failures - failures >= 5;
  }));
  EXPECT_EQ(Lines("ERROR"), std::vector<std::string>{"Send: Failed to connect to " + where + ": Connection refused"});
  EXPECT_EQ(Lines("WARN"), std::vector<std::string>{"Send: Dropping values until the next connection attempt to " + where});

  LineServer server(io_, port, true);
  ASSERT_TRUE(RunUntil([&] {
    client->SendData("b", 2, t);
    return !server.Received().empty();
  }));
  EXPECT_EQ(Lines("INFO"), std::vector<std::string>{"Send: Connected to " + where});

  server.Stop();
  const uint64_t failures_then = counters.graphite_connect_failures;
  ASSERT_TRUE(RunUntil([&] {
    client->SendData("c", 3, t);
    return counters.graphite_connect_failures - failures_then >= 5;
  }));
  const auto errors = Lines("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(StartsWith(errors[1], "Send: Failed to send message to logclient: write_some: ") ||
              errors[1] == "Send: Failed to connect to " + where + ": Connection refused")
      << errors[1];
  EXPECT_EQ(Lines("WARN").size(), 2u);
  // The event log hears of each outage once, and of the return between them.
  const auto told = events.Lines();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], "graphite_lost Send: Failed to connect to " + where + ": Connection refused");
  EXPECT_EQ(told[1], "graphite_back " + where);
  EXPECT_EQ(told[2], "graphite_lost " + errors[1]);
}

TEST_F(GraphiteClientTest, ReconnectsWithFreshOptionsAfterTheServerClosed) {
  LineServer first(io_, 0, true);
  auto client = MakeClient(first.Port());
  const auto t = time_from_string("2016-05-02 13:04:05");

  client->SendData("x", 0, t);
  ASSERT_TRUE(RunUntil([&] { return !first.Received().empty(); }));
  first.Stop();

  // The first writes after the close may still be taken by the kernel; one fails.
  LineServer second(io_, 0, true);
  // The client object stays the same, so it can reach the second server only by reading the port
  // again when it reconnects.
  options_->values["logclient.port"] = std::to_string(second.Port());
  int sent = 0;
  // The predicate also does the work: each round sends one more value until a write fails.
  ASSERT_TRUE(RunUntil([&] {
    if (!Lines("ERROR").empty()) {
      return true;
    }
    client->SendData("lost", ++sent, t);
    return false;
  }));
  const auto errors = Lines("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(StartsWith(errors[0], "Send: Failed to send message to logclient: write_some: ")) << errors[0];

  // Sent without waiting for the retry delay: after a failed write, unlike after a refused
  // connection, the next value connects at once. None of the "lost" values may reach the second
  // server.
  client->SendData("y", 1, t);
  ASSERT_TRUE(RunUntil([&] { return !second.Received().empty(); }));
  EXPECT_EQ(second.Received(), "y 1 1462194245\n");
}

TEST_F(GraphiteClientTest, AServerThatDoesNotReadNeverStallsTheEventLoop) {
  struct Case {
    const char* name;
    std::size_t max_pending_bytes;
    std::chrono::milliseconds write_timeout;
    std::string error;
  };
  // Each case leaves one limit in reach. In the first, a batch of about 50 kB exceeds 16 KiB while
  // the timeout is a minute away; in the second, 256 MiB is more than the test ever sends, so the
  // 200 ms timeout must strike.
  const std::vector<Case> cases = {
      {"values pile up", 16 * 1024, std::chrono::milliseconds(60000),
       "Send: Failed to send message to logclient: write_some: the server does not take the data"},
      {"write does not finish", 256 * 1024 * 1024, std::chrono::milliseconds(200),
       "Send: Failed to send message to logclient: write_some: the server did not take the data in time"},
  };
  const std::string name(1000, 'n');
  const auto t = time_from_string("2016-05-02 13:04:05");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetLines();
    // At DEBUG the text of the values would be logged too, filling the queue with megabytes of
    // lines.
    log4cpp::Category::getInstance("GraphiteClient").setPriority(log4cpp::Priority::INFO);
    LineServer server(io_, 0, false);
    timing_.max_pending_bytes = c.max_pending_bytes;
    timing_.write_timeout = c.write_timeout;
    auto client = MakeClient(server.Port());
    client->SendData("first", 0, t);
    ASSERT_TRUE(RunUntil([&] { return !Lines("INFO").empty(); }));

    // Other work of the event loop: a timer that re-arms itself.
    int ticks = 0;
    asio::steady_timer ticker(io_);
    // A std::function, so that the handler can call it again. It and the counter are captured by
    // reference and must outlive the pending wait.
    std::function<void()> tick = [&] {
      ticker.expires_after(std::chrono::milliseconds(1));
      ticker.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
          ++ticks;
          tick();
        }
      });
    };
    tick();

    // Values keep coming in batches until the client gives up on the server (at
    // most 32 MB, far beyond the socket buffers).
    std::size_t bytes = 0;
    // Stays -1 if the client gives up before the cap is reached. At 50800 counted bytes a batch,
    // the cap of 33554432 is passed after 661 batches.
    int ticks_at_stall = -1;
    ASSERT_TRUE(RunUntil([&] {
      if (!Lines("ERROR").empty()) {
        return true;
      }
      if (bytes < 32u * 1024 * 1024) {
        for (int i = 0; i < 50; ++i) {
          client->SendData(name, i, t);
          bytes += name.size() + 16;
        }
      } else if (ticks_at_stall < 0) {
        ticks_at_stall = ticks;
      }
      return false;
    }));
    EXPECT_EQ(Lines("ERROR"), std::vector<std::string>{c.error});
    EXPECT_GT(server.Accepted(), 0);
    // The loop went on dispatching while the client was stuck.
    EXPECT_GT(ticks, 0);
    // Everything was sent and the client was still waiting, so the ticker must have moved on since
    // that moment.
    if (ticks_at_stall >= 0) {
      RunUntil([&] { return ticks > ticks_at_stall; });
      EXPECT_GT(ticks, ticks_at_stall);
    }
    ticker.cancel();
    client.reset();
    server.Stop();
    // Delivers the aborted handlers now, while the locals they refer to still exist.
    io_.restart();
    io_.poll();
  }
}

}  // namespace
