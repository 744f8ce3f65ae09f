#pragma once
// Sends values to a Graphite server in its plaintext protocol: one line
// "<name> <value> <seconds since 1970>\n" per value over one TCP connection.

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/devices/ILogClient.h"
#include "platform/IProgramOptions.h"

namespace log4cpp {
class Category;
}

namespace domain {

// Never blocks the thread that calls SendData: name resolution, connecting and
// writing all run as asynchronous operations on the io_service, each bounded by a
// timer. A failure costs the values it concerns; there is no queue of old values.
// After a failed connection attempt values are dropped for a retry delay, then the
// next value tries again with the options read anew ("logclient.host", default "localhost"; "logclient.port",
// default "2003"; "logclient.prefix", default none: put with a dot before every
// value name, so that the boxes of a fleet can share one Graphite).
//
// A box without its Graphite server retries every few seconds for as long as the
// server is away: an outage writes one error line (its first failure) and one warning
// (values being dropped), and its end the info line of the connection; the failures
// in between are counted (graphite_connect_failures, graphite_lines_dropped) and
// written at debug only.
//
// Threads: SendData and every completion handler run on the io_service's thread (the
// event loop); the client takes no lock and must not be used from other threads. Host
// names other than numeric IPv4 addresses and "localhost" are resolved by asio's
// internal resolver thread, so a slow DNS delays only that attempt.
class GraphiteClient : public ILogClient, public std::enable_shared_from_this<GraphiteClient> {
 public:
  using Ptr = std::shared_ptr<GraphiteClient>;

  struct Timing {
    // Longest time for name resolution plus connecting.
    std::chrono::milliseconds connect_timeout{3000};
    // Values are dropped for this long after a failed connection attempt.
    std::chrono::milliseconds retry_delay{5000};
    // A write that does not complete within this time counts as a failed write.
    std::chrono::milliseconds write_timeout{5000};
    // Lines accepted while connecting or while a write is in flight; more is a failure.
    std::size_t max_pending_bytes{64 * 1024};
  };

  static Ptr Create(std::shared_ptr<platform::IProgramOptions> options, boost::asio::io_service& io_service);
  static Ptr Create(std::shared_ptr<platform::IProgramOptions> options, boost::asio::io_service& io_service,
                    const Timing& timing);

  // Create the client through Create (or another shared pointer): its asynchronous
  // handlers reach it only through weak references and do nothing once it is gone.
  GraphiteClient(std::shared_ptr<platform::IProgramOptions> options, boost::asio::io_service& io_service,
                 const Timing& timing);
  ~GraphiteClient() override;

  // Told, once a connection succeeds after lines were lost, the stamps of the oldest
  // and the newest line lost since the last connection, so that the values between
  // can be sent again from the history. Event loop; set before the first value.
  using GapHandler = std::function<void(const boost::posix_time::ptime& from, const boost::posix_time::ptime& to)>;
  void SetGapHandler(GapHandler handler) { gap_handler_ = std::move(handler); }

  GraphiteClient(const GraphiteClient&) = delete;
  GraphiteClient& operator=(const GraphiteClient&) = delete;

  void SendData(const std::string& name, const std::string& value,
                const boost::posix_time::ptime& time) override;
  void SendData(const std::string& name, int value, const boost::posix_time::ptime& time) override;
  void SendData(const std::string& name, unsigned int value, const boost::posix_time::ptime& time) override;
  void SendData(const std::string& name, const float& value, const boost::posix_time::ptime& time) override;

 private:
  enum class Phase { DISCONNECTED, CONNECTING, CONNECTED };

  void Send(const std::string& name, const std::string& value, const boost::posix_time::ptime& time);
  void StartConnect();
  void ConnectTo(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, uint64_t attempt);
  void OnConnected(const boost::system::error_code& ec, uint64_t attempt);
  void OnConnectTimeout(const boost::system::error_code& ec, uint64_t attempt);
  void ConnectFailed(const std::string& text);
  void Flush();
  void OnWritten(const boost::system::error_code& ec, uint64_t attempt);
  void OnWriteTimeout(const boost::system::error_code& ec, uint64_t attempt);
  void WriteFailed(const std::string& text, bool wait_before_retry);
  // An error line for the first failure of an outage, a debug line for the others.
  void ReportFailure(const std::string& text);
  void Disconnect();
  // Widens the gap of lost lines by [first, last].
  void Lost(const boost::posix_time::ptime& first, const boost::posix_time::ptime& last);

  log4cpp::Category& log_;
  std::shared_ptr<platform::IProgramOptions> options_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer write_timer_;
  const Timing timing_;

  Phase phase_ = Phase::DISCONNECTED;
  // Identifies the current connection attempt; handlers of older ones do nothing.
  uint64_t attempt_ = 0;
  std::string host_;
  std::string port_;
  std::string prefix_;  // "" or ending in "."
  // Lines not yet handed to the socket, and the bytes of the write in flight.
  std::string pending_;
  std::string in_flight_;
  // Lines in each, for the box's counters of lines sent and dropped.
  uint64_t pending_lines_ = 0;
  uint64_t in_flight_lines_ = 0;
  bool writing_ = false;
  bool pending_overflow_logged_ = false;
  // Values are dropped until then after a failed connection attempt.
  std::chrono::steady_clock::time_point retry_after_{};
  // An outage began (its error line is written) and no connection has succeeded since;
  // its dropping of values has been logged.
  bool outage_ = false;
  bool drop_logged_ = false;
  // The oldest and newest stamps of the lines in pending_ and in_flight_, and of the lines lost since
  // the last connection (not-a-date-time: none).
  boost::posix_time::ptime pending_first_, pending_last_, in_flight_first_, in_flight_last_;
  boost::posix_time::ptime gap_from_, gap_to_;
  boost::posix_time::ptime last_written_;  // the newest stamp of the last write that succeeded
  GapHandler gap_handler_;
};

}  // namespace domain
