/*
 * Turns each value into a text line and moves it through two buffers: Send appends to pending_,
 * Flush swaps that into in_flight_ and starts a write, and OnWritten flushes again if more has
 * gathered meanwhile. A connection is started only by a value that finds the client disconnected.
 * Each handler carries the attempt number it was started under and compares it with attempt_ and
 * the phase, because a cancelled operation still delivers a result. Lines that are lost widen one
 * time range, which OnConnected passes to the gap handler.
 */
#include "domain/export/GraphiteClient.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <log4cpp/Category.hh>
#include <vector>

#include "domain/events/EventSink.h"
#include "util/BoxCounters.h"
#include "util/Log.h"
#include "util/Util.h"

namespace domain {

namespace asio = boost::asio;
namespace pt = boost::posix_time;
using tcp = asio::ip::tcp;

namespace {

// Numeric port or nothing: service names go through the resolver.
bool ParsePort(const std::string& text, uint16_t* port) {
  // The limit of five characters keeps std::stoul from throwing on overflow; "70000" still passes
  // here and is turned away by the range check. The cast matters because std::isdigit is undefined
  // for negative char values.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const unsigned long value = std::stoul(text);
  if (value > 65535) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// Numeric IPv4 addresses and "localhost" need no resolver (and so no thread and no DNS).
bool ParseAddress(const std::string& host, asio::ip::address_v4* address) {
  if (host == "localhost") {
    *address = asio::ip::address_v4::loopback();
    return true;
  }
  // The overload with an error code does not throw, so a host name simply returns false and the
  // caller goes on to the resolver.
  boost::system::error_code ec;
  *address = asio::ip::make_address_v4(host, ec);
  return !ec;
}

}  // namespace

GraphiteClient::Ptr GraphiteClient::Create(std::shared_ptr<platform::IProgramOptions> options,
                                           asio::io_service& io_service) {
  return Create(std::move(options), io_service, Timing());
}

GraphiteClient::Ptr GraphiteClient::Create(std::shared_ptr<platform::IProgramOptions> options,
                                           asio::io_service& io_service, const Timing& timing) {
  return std::make_shared<GraphiteClient>(std::move(options), io_service, timing);
}

GraphiteClient::GraphiteClient(std::shared_ptr<platform::IProgramOptions> options, asio::io_service& io_service,
                               const Timing& timing)
    : log_(log4cpp::Category::getInstance("GraphiteClient")),
      options_(std::move(options)),
      socket_(io_service),
      resolver_(io_service),
      connect_timer_(io_service),
      write_timer_(io_service),
      timing_(timing) {}

GraphiteClient::~GraphiteClient() {
  // Outstanding handlers hold only weak references and find the client gone.
  Disconnect();
}

void GraphiteClient::SendData(const std::string& name, const std::string& value,
                              const boost::posix_time::ptime& time) {
  const util::ScopeTrace trace(log_, "SendData", "Enter", "Exit");
  Send(name, value, time);
}

void GraphiteClient::SendData(const std::string& name, int value, const boost::posix_time::ptime& time) {
  const util::ScopeTrace trace(log_, "SendData", "Enter", "Exit");
  // The longest int, "-2147483648", takes 11 characters and the terminator.
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  Send(name, text, time);
}

void GraphiteClient::SendData(const std::string& name, unsigned int value, const boost::posix_time::ptime& time) {
  const util::ScopeTrace trace(log_, "SendData", "Enter", "Exit");
  char text[16];
  std::snprintf(text, sizeof(text), "%u", value);
  Send(name, text, time);
}

void GraphiteClient::SendData(const std::string& name, const float& value, const boost::posix_time::ptime& time) {
  const util::ScopeTrace trace(log_, "SendData", "Enter", "Exit");
  // "%f" of a float's full range needs up to 47 characters.
  char text[64];
  // Six decimals are written: 21.5 becomes "21.500000", and anything that rounds below 0.000001
  // shows as zero.
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  Send(name, text, time);
}

void GraphiteClient::Send(const std::string& name, const std::string& value, const boost::posix_time::ptime& time) {
  const util::ScopeTrace trace(log_, "Send", "Enter", "Exit");
  // This is the one place that leaves the disconnected phase. No timer reconnects by itself, so
  // without new values the client stays disconnected. retry_after_ starts at the clock's epoch,
  // which lets the very first value connect at once.
  if (phase_ == Phase::DISCONNECTED) {
    if (std::chrono::steady_clock::now() < retry_after_) {
      // A dropped line is both counted and entered in the gap, so its stamp is covered when the
      // gap handler is called later.
      util::Count(util::Counters().graphite_lines_dropped);
      Lost(time, time);
      if (!drop_logged_) {
        drop_logged_ = true;
        log_.warn("Send: Dropping values until the next connection attempt to " + host_ + ":" + port_);
      }
      return;
    }
    // The line that triggers the connection is not lost: it goes on to pending_ below. asio does
    // not run a completion handler inside the call that starts the operation, so the phase is
    // still CONNECTING there.
    StartConnect();
  }

  char timestamp[24];
  std::snprintf(timestamp, sizeof(timestamp), "%lld", static_cast<long long>(util::PTimeToTimeT(time)));
  // Many boxes feeding one Graphite tell their values apart by the prefix; without
  // one the names are the loops' own.
  std::string line = prefix_;
  // With the prefix "box1", the name "a.temp" and the value "21", this gives "box1.a.temp 21
  // 1700000000". The prefix is the one read by the latest StartConnect, so a changed option takes
  // effect with the next connection.
  line.append(name).append(" ").append(value).append(" ").append(timestamp).append("\n");

  // Only waiting bytes count, not those in flight. With the default limit of 65536, a line of 40
  // bytes is refused when 65500 are waiting. While connecting, just that line is lost; once
  // connected, the connection is given up and both buffers go with it.
  if (pending_.size() + line.size() > timing_.max_pending_bytes) {
    util::Count(util::Counters().graphite_lines_dropped);
    Lost(time, time);
    if (phase_ == Phase::CONNECTED) {
      // The previous write is still waiting for the server while values keep coming.
      WriteFailed("write_some: the server does not take the data", true);
    } else if (!pending_overflow_logged_) {
      pending_overflow_logged_ = true;
      ReportFailure("Send: Failed to send message to logclient: too many values while connecting to " + host_ +
                    ":" + port_);
    }
  } else {
    OSTREL_DEBUG(log_, "Send: Sending '" << line << "'");
    pending_ += line;
    ++pending_lines_;
    // The catch-up's lines carry old stamps among the new ones: the range, not the order.
    pending_first_ = pending_first_.is_not_a_date_time() ? time : std::min(pending_first_, time);
    pending_last_ = pending_last_.is_not_a_date_time() ? time : std::max(pending_last_, time);
    // During a write the line stays in pending_; OnWritten picks it up, so lines that arrive
    // meanwhile go out together in one write.
    if (phase_ == Phase::CONNECTED && !writing_) {
      Flush();
    }
  }
}

void GraphiteClient::StartConnect() {
  // Raised before anything is started, so that handlers left over from earlier attempts no longer
  // match and return without touching the new one.
  ++attempt_;
  host_ = options_->GetOptionValue<std::string>("logclient.host", "localhost");
  port_ = options_->GetOptionValue<std::string>("logclient.port", "2003");
  prefix_ = options_->GetOptionValue<std::string>("logclient.prefix", "");
  // "box1" and "box1." both end up as "box1.", and an empty prefix stays empty, so no name starts
  // with a dot.
  if (!prefix_.empty() && prefix_.back() != '.') {
    prefix_.push_back('.');
  }
  OSTREL_DEBUG(log_, "Send: Connecting to " << host_ << ":" << port_);
  phase_ = Phase::CONNECTING;
  pending_overflow_logged_ = false;

  const uint64_t attempt = attempt_;
  std::weak_ptr<GraphiteClient> self = weak_from_this();
  connect_timer_.expires_after(timing_.connect_timeout);
  connect_timer_.async_wait([self, attempt](const boost::system::error_code& ec) {
    if (auto client = self.lock()) {
      client->OnConnectTimeout(ec, attempt);
    }
  });

  asio::ip::address_v4 address;
  uint16_t port = 0;
  // Both parts must be numeric (or the host "localhost") to skip the resolver; a service name as
  // port sends even a numeric host through it.
  if (ParseAddress(host_, &address) && ParsePort(port_, &port)) {
    ConnectTo({tcp::endpoint(address, port)}, attempt);
    return;
  }
  // getaddrinfo blocks, so asio runs it on its internal resolver thread; the timer
  // above bounds the whole attempt.
  resolver_.async_resolve(
      tcp::v4(), host_, port_,
      [self, attempt](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        auto client = self.lock();
        // A result that was already queued when the timeout struck cannot be cancelled any more
        // and arrives here; connecting with it would revive an attempt already reported as failed.
        if (!client || attempt != client->attempt_ || client->phase_ != Phase::CONNECTING) {
          return;
        }
        if (ec) {
          client->ConnectFailed("Send: Failed to send message to logclient: resolve: " + ec.message());
          return;
        }
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results) {
          endpoints.push_back(entry.endpoint());
        }
        client->ConnectTo(endpoints, attempt);
      });
}

void GraphiteClient::ConnectTo(const std::vector<tcp::endpoint>& endpoints, uint64_t attempt) {
  std::weak_ptr<GraphiteClient> self = weak_from_this();
  // Tries the endpoints in order until one accepts.
  asio::async_connect(socket_, endpoints,
                      [self, attempt](const boost::system::error_code& ec, const tcp::endpoint& /*endpoint*/) {
                        if (auto client = self.lock()) {
                          client->OnConnected(ec, attempt);
                        }
                      });
}

void GraphiteClient::OnConnected(const boost::system::error_code& ec, uint64_t attempt) {
  // The connect timer may have closed the socket just before this handler ran, in which case the
  // failure is already handled.
  if (attempt != attempt_ || phase_ != Phase::CONNECTING) {
    return;
  }
  if (ec) {
    ConnectFailed("Send: Failed to connect to " + host_ + ":" + port_ + ": " + ec.message());
    return;
  }
  connect_timer_.cancel();
  phase_ = Phase::CONNECTED;
  // Reported only if ReportFailure announced an outage, so each GraphiteBack follows a
  // GraphiteLost. The first connection of a healthy start raises no event.
  if (outage_) Events().GraphiteBack(host_ + ":" + port_);
  outage_ = false;
  drop_logged_ = false;
  OSTREL_LOG(log_, log4cpp::Priority::INFO, "Send: Connected to " << host_ << ":" << port_);
  if (!gap_from_.is_not_a_date_time()) {
    // The range is copied and reset before the handler runs: a line lost during the call then
    // opens a new gap instead of being wiped out afterwards.
    const pt::ptime from = gap_from_;
    const pt::ptime to = gap_to_;
    gap_from_ = gap_to_ = pt::ptime();
    if (gap_handler_) {
      gap_handler_(from, to);
    }
  }
  if (!pending_.empty()) {
    Flush();
  }
}

void GraphiteClient::OnConnectTimeout(const boost::system::error_code& ec, uint64_t attempt) {
  // Cancelling does not recall a wait that has already ended, so the handler can run with a
  // success code after the connection was made. The attempt, the phase and the expiry time tell
  // such a late call from a real timeout.
  if (ec == asio::error::operation_aborted || attempt != attempt_ || phase_ != Phase::CONNECTING ||
      connect_timer_.expiry() > std::chrono::steady_clock::now()) {
    return;
  }
  const boost::system::error_code timed_out = asio::error::timed_out;
  ConnectFailed("Send: Failed to connect to " + host_ + ":" + port_ + ": " + timed_out.message());
}

void GraphiteClient::ConnectFailed(const std::string& text) {
  util::Count(util::Counters().graphite_connect_failures);
  ReportFailure(text);
  Disconnect();
  // Set only after a failed attempt. With the default delay, values of the next 5 seconds are
  // dropped in Send and the first one after that connects again.
  retry_after_ = std::chrono::steady_clock::now() + timing_.retry_delay;
}

void GraphiteClient::ReportFailure(const std::string& text) {
  // outage_ stays set until OnConnected clears it, so repeated failures produce a single
  // GraphiteLost event however many attempts fail in between.
  if (outage_) {
    OSTREL_DEBUG(log_, text);
    return;
  }
  outage_ = true;
  log_.error(text);
  Events().GraphiteLost(text);
}

void GraphiteClient::Flush() {
  // The buffer given to asio refers to in_flight_ without copying, which is why new lines gather
  // in another string. The clear after the swap is needed because Disconnect leaves the bytes of
  // an interrupted write in in_flight_, and they would otherwise be sent again.
  in_flight_.swap(pending_);
  pending_.clear();
  in_flight_lines_ = pending_lines_;
  pending_lines_ = 0;
  in_flight_first_ = pending_first_;
  in_flight_last_ = pending_last_;
  pending_first_ = pending_last_ = pt::ptime();
  writing_ = true;

  const uint64_t attempt = attempt_;
  std::weak_ptr<GraphiteClient> self = weak_from_this();
  write_timer_.expires_after(timing_.write_timeout);
  write_timer_.async_wait([self, attempt](const boost::system::error_code& ec) {
    if (auto client = self.lock()) {
      client->OnWriteTimeout(ec, attempt);
    }
  });
  // asio tries the write at once; only what the socket cannot take now waits for the
  // socket to become writable, watched by the timer above.
  asio::async_write(socket_, asio::buffer(in_flight_),
                    [self, attempt](const boost::system::error_code& ec, std::size_t /*bytes*/) {
                      if (auto client = self.lock()) {
                        client->OnWritten(ec, attempt);
                      }
                    });
}

void GraphiteClient::OnWritten(const boost::system::error_code& ec, uint64_t attempt) {
  // A write aborted by Disconnect ends up here too. Its lines were counted as dropped there, so
  // going on would count them twice.
  if (attempt != attempt_ || phase_ != Phase::CONNECTED || !writing_) {
    return;
  }
  writing_ = false;
  write_timer_.cancel();
  in_flight_.clear();
  // The count is taken out and set to zero before WriteFailed, whose Disconnect adds whatever
  // in_flight_lines_ still holds to the dropped lines.
  const uint64_t lines = in_flight_lines_;
  in_flight_lines_ = 0;
  if (ec) {
    util::Count(util::Counters().graphite_lines_dropped, lines);
    Lost(in_flight_first_, in_flight_last_);
    in_flight_first_ = in_flight_last_ = pt::ptime();
    // No delay here: a broken connection does not mean that the server refuses new ones, so the
    // next value tries at once. If that attempt fails, ConnectFailed sets the delay.
    WriteFailed("write_some: " + ec.message(), false);
    return;
  }
  util::Count(util::Counters().graphite_lines_sent, lines);
  // Lost begins the next gap at this stamp.
  last_written_ = in_flight_last_;
  if (!pending_.empty()) {
    Flush();
  }
}

void GraphiteClient::OnWriteTimeout(const boost::system::error_code& ec, uint64_t attempt) {
  // attempt_ stays the same from one write to the next on a connection, so it cannot expose a late
  // call from the previous write's timer. The expiry time can, because Flush has moved it into the
  // future by then.
  if (ec == asio::error::operation_aborted || attempt != attempt_ || phase_ != Phase::CONNECTED || !writing_ ||
      write_timer_.expiry() > std::chrono::steady_clock::now()) {
    return;
  }
  WriteFailed("write_some: the server did not take the data in time", true);
}

void GraphiteClient::WriteFailed(const std::string& text, bool wait_before_retry) {
  ReportFailure("Send: Failed to send message to logclient: " + text);
  Disconnect();
  // Used where the server accepts connections but does not read: reconnecting at once would only
  // fill the buffers again.
  if (wait_before_retry) {
    retry_after_ = std::chrono::steady_clock::now() + timing_.retry_delay;
  }
}

// Ends whatever is running and counts the lines of both buffers as dropped. Counts and stamps are
// used before they are reset, so that order must stay. A second call finds nothing to count and
// does no harm. last_written_ is kept, since Lost needs it for the next gap.
void GraphiteClient::Disconnect() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  connect_timer_.cancel();
  write_timer_.cancel();
  phase_ = Phase::DISCONNECTED;
  writing_ = false;
  pending_.clear();
  util::Count(util::Counters().graphite_lines_dropped, pending_lines_ + in_flight_lines_);
  if (pending_lines_ != 0) {
    Lost(pending_first_, pending_last_);
  }
  if (in_flight_lines_ != 0) {
    Lost(in_flight_first_, in_flight_last_);
  }
  pending_first_ = pending_last_ = in_flight_first_ = in_flight_last_ = pt::ptime();
  pending_lines_ = 0;
  in_flight_lines_ = 0;
}

void GraphiteClient::Lost(const pt::ptime& first, const pt::ptime& last) {
  // Not-a-date-time and the infinities would spoil the minimum and maximum below.
  if (first.is_special() || last.is_special()) {
    return;
  }
  if (gap_from_.is_not_a_date_time() && !last_written_.is_not_a_date_time()) {
    // The last write before a server went away may have reached the socket but not
    // the server (the reset comes with the next write): it counts as lost too.
    gap_from_ = last_written_;
  }
  // If the last write was stamped 12:00:05 and lines of 12:00:20 and 12:00:30 are lost, the gap
  // runs from 12:00:05 to 12:00:30. The minimum is still needed after that start value, because a
  // lost catch-up line can be older than the last write.
  gap_from_ = gap_from_.is_not_a_date_time() ? first : std::min(gap_from_, first);
  gap_to_ = gap_to_.is_not_a_date_time() ? last : std::max(gap_to_, last);
}

}  // namespace domain
