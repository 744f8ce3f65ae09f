/*
 * Runs the Graphite client and a TCP line server on one io_service in the test's own thread, so
 * nothing is accepted, sent or read until a test drives the loop through RunUntil or RunFor. A
 * test starts a LineServer on io_, passes its port to MakeClient, sends, and then waits for a
 * condition on what the server received or what was logged. The log takes a second path: an
 * appender on the "GraphiteClient" category queues the lines, and Lines sorts them by priority.
 */
#pragma once
// The Graphite client's tests: a line server on loopback and the fixture that runs
// the client on one io_service, as in the server, where the client's callers run on
// the event loop.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <functional>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/StringQueueAppender.hh>
#include <memory>
#include <string>
#include <vector>

#include "FakeOptions.h"
#include "domain/export/GraphiteClient.h"

namespace graphitetest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using domain::GraphiteClient;

// Accepts connections on 127.0.0.1 and collects what they send (or never reads).
class LineServer {
 public:
  // Port 0 lets the system choose a free port, which Port() then tells.
  LineServer(asio::io_service& io, uint16_t port, bool read) : io_(io), acceptor_(io), read_(read) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol());
    // Has to come before bind: it lets a test take a port again while old connections to it linger
    // in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (!read_) {
      // Small buffers: a server that does not read is full quickly.
      acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    acceptor_.bind(endpoint);
    acceptor_.listen();
    Accept();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  const std::string& Received() const { return received_; }
  int Accepted() const { return accepted_; }
  // The acceptor stays open, so a client can connect again. A pending read ends with an error on
  // the loop's next run and does not start another.
  void CloseConnections() {
    for (auto& connection : connections_) {
      connection->close();
    }
  }
  void Stop() {
    acceptor_.close();
    CloseConnections();
  }

 private:
  void Accept() {
    auto connection = std::make_shared<tcp::socket>(io_);
    // The handler holds the socket until it is accepted, and this as a bare pointer, so the loop
    // must not run on after the server is gone. An error, such as the abort from Stop, ends the
    // chain of accepts.
    acceptor_.async_accept(*connection, [this, connection](const boost::system::error_code& ec) {
      if (ec) {
        return;
      }
      ++accepted_;
      connections_.push_back(connection);
      if (read_) {
        Read(connection);
      }
      Accept();
    });
  }
  void Read(const std::shared_ptr<tcp::socket>& connection) {
    // The handler shares the buffer, which keeps it alive until the read completes.
    auto buffer = std::make_shared<std::array<char, 4096>>();
    connection->async_read_some(asio::buffer(*buffer), [this, connection, buffer](const boost::system::error_code& ec,
                                                                                   std::size_t n) {
      if (ec) {
        return;
      }
      received_.append(buffer->data(), n);
      Read(connection);
    });
  }

  asio::io_service& io_;
  tcp::acceptor acceptor_;
  bool read_;
  std::vector<std::shared_ptr<tcp::socket>> connections_;
  std::string received_;
  int accepted_ = 0;
};

class GraphiteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = new log4cpp::StringQueueAppender("graphite-test");
    auto* layout = new log4cpp::PatternLayout();
    // Gives lines such as "ERROR text"; Lines relies on the priority and one space in front.
    layout->setConversionPattern("%p %m");
    log_->setLayout(layout);
    auto& category = log4cpp::Category::getInstance("GraphiteClient");
    category.setPriority(log4cpp::Priority::DEBUG);
    category.addAppender(log_);
    options_ = std::make_shared<testsupport::FakeOptions>();
    options_->values["logclient.host"] = "127.0.0.1";
    timing_.connect_timeout = std::chrono::milliseconds(2000);
    timing_.retry_delay = std::chrono::milliseconds(200);
  }
  // The category is process-wide: without this the next test would log to this appender too. It
  // also deletes log_, which must not be used afterwards.
  void TearDown() override { log4cpp::Category::getInstance("GraphiteClient").removeAllAppenders(); }

  GraphiteClient::Ptr MakeClient(uint16_t port) {
    options_->values["logclient.port"] = std::to_string(port);
    return GraphiteClient::Create(options_, io_, timing_);
  }

  // Runs the event loop until pred holds; the limit only guards against hangs.
  bool RunUntil(const std::function<bool()>& pred) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) {
        return false;
      }
      // An io_service that has run out of work stays stopped, and run_for would return at once
      // without this. The 5 ms slice bounds how late pred is looked at again.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void RunFor(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    // Goes through RunUntil, so its limit of 20 s caps the duration as well.
    RunUntil([until] { return std::chrono::steady_clock::now() >= until; });
  }

  // Log lines of one priority ("ERROR", "WARN", "DEBUG") since the last call.
  std::vector<std::string> Lines(const std::string& priority) {
    // Draining into seen_ keeps the lines of other priorities for later calls. The answer
    // therefore grows until ForgetLines and holds lines that an earlier call has already returned.
    auto& queue = log_->getQueue();
    while (!queue.empty()) {
      seen_.push_back(queue.front());
      queue.pop();
    }
    std::vector<std::string> lines;
    for (const auto& line : seen_) {
      if (line.rfind(priority + " ", 0) == 0) {
        lines.push_back(line.substr(priority.size() + 1));
      }
    }
    return lines;
  }
  void ForgetLines() {
    // Called just to empty the queue into seen_; without it, queued lines would turn up again
    // after the clear.
    Lines("");
    seen_.clear();
  }
  static bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

  static uint16_t UnusedPort() {
    asio::io_service io;
    // The probe closes on return, so the port is free but not reserved.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
  }

  asio::io_service io_;
  std::shared_ptr<testsupport::FakeOptions> options_;
  GraphiteClient::Timing timing_;
  log4cpp::StringQueueAppender* log_ = nullptr;  // owned by the category
  std::vector<std::string> seen_;
};

}  // namespace graphitetest
