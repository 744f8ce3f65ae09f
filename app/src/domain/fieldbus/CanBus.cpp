#include "domain/fieldbus/CanBus.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "domain/fieldbus/BusRegistration.h"
#include "remoteitf/Generic.h"
#include "util/BoxCounters.h"
#include "util/Log.h"
#include "util/Util.h"

namespace domain {

std::shared_ptr<CanBus> CanBus::Create(std::shared_ptr<platform::IProgramOptions> options,
                                       std::shared_ptr<platform::ICanBusIO> port) {
  return std::make_shared<CanBus>(std::move(options), std::move(port));
}

CanBus::CanBus(std::shared_ptr<platform::IProgramOptions> options, std::shared_ptr<platform::ICanBusIO> port)
    : log_(log4cpp::Category::getInstance("CanBus")), options_(std::move(options)), port_(std::move(port)) {
  util::ScopeTrace trace(log_, "CanBus");
  if (!options_) {
    log_.error("Invalid pointer to ProgrammOptions!");
    throw std::invalid_argument("Invalid pointer to ProgramOptions!");
  }
  if (!port_) {
    log_.error("Invalid pointer to CanBusIO!");
    throw std::invalid_argument("Invalid pointer to CanBusIO!");
  }
}

CanBus::~CanBus() = default;

bool CanBus::Start() {
  try {
    if (!port_->Open()) {
      status_ = 1;
      return false;
    }
    // The port may outlive this service (it is created first and released last), so
    // its callback holds only a weak reference when the service is shared-owned.
    platform::ICanBusIO::ReadCallback callback;
    std::weak_ptr<CanBus> weak_self = weak_from_this();
    if (weak_self.expired()) {
      callback = [this](platform::ICanBusIO::CanMessageRaw raw) { OnAsyncReadCB(raw); };
    } else {
      callback = [weak_self](platform::ICanBusIO::CanMessageRaw raw) {
        if (auto self = weak_self.lock()) {
          self->OnAsyncReadCB(raw);
        }
      };
    }
    if (!port_->AsyncRead(std::move(callback))) {
      status_ = 1;
      return false;
    }
    status_ = 0;
    return true;
  } catch (const std::exception& e) {
    log_.error(std::string("Failed to start the CanBus module:  ") + e.what());
  } catch (...) {
    log_.error("Failed to start the CanBus module. Unknown error occurred!");
  }
  status_ = 1;
  return false;
}

bool CanBus::Stop() {
  // A stop ends waiting and running exchanges at once: a shutdown must not wait for
  // devices that do not answer, nor for the requests queued behind them.
  exchange_turns_.Close();
  {
    std::lock_guard<std::recursive_mutex> lock(response_lock_);
    stopped_ = true;
  }
  response_condition_.notify_all();
  try {
    const bool closed = port_->Close();
    status_ = closed ? 0 : 1;
    return closed;
  } catch (const std::exception& e) {
    log_.error(std::string("Failed to stop the CanBus module:  ") + e.what());
  } catch (...) {
    log_.error("Failed to stop the CanBus module. Unknown error occurred!");
  }
  status_ = 1;
  return false;
}

int CanBus::GetStatus() const { return status_.load(); }

boost::uuids::uuid CanBus::AsyncReceiveAll(Callback callback) {
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  all_callbacks_.Add(id, std::move(callback));
  return id;
}

boost::uuids::uuid CanBus::AsyncReceiveByID(unsigned char device_id, Callback callback) {
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  device_callbacks_[device_id].Add(id, std::move(callback));
  return id;
}

void CanBus::DisconnectCb(boost::uuids::uuid id) {
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  if (all_callbacks_.Remove(id)) {
    return;
  }
  for (CallbackTable& registry : device_callbacks_) {
    if (registry.Remove(id)) {
      return;
    }
  }
}

bool CanBus::AsyncSend(QuendoFieldBusMessage message) {
  try {
    std::lock_guard<std::recursive_mutex> lock(send_lock_);
    OSTREL_DEBUG(log_, "AsyncSend: sending msg: " << message.PrintShort());
    if (port_->AsyncWrite(FieldBusMessageToRawCan(std::move(message)))) {
      util::Count(util::Counters().can_frames_sent);
      status_ = 0;
      return true;
    }
    util::Count(util::Counters().can_frames_refused);
    status_ = 1;
    return false;
  } catch (const std::exception& e) {
    log_.error(std::string("Failed to send QuendoFieldBus message:  ") + e.what());
  } catch (...) {
    log_.error("Failed to send QuendoFieldBus message. Unknown error occurred!");
  }
  status_ = 1;
  return false;
}

QuendoFieldBusMessage CanBus::SyncSendAndReceive(QuendoFieldBusMessage request) {
  return RunExchange(std::move(request)).answer;
}

Exchange CanBus::RunExchange(QuendoFieldBusMessage request) {
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::recursive_mutex> lock(response_lock_);
    timeout = exchange_timeout_;
  }
  Exchange exchange;
  // Waiting in line is bounded like the wait for the answer: requests to a device
  // that does not answer must not pile up and hold every web-server thread. One that
  // gives up was never sent and leaves the line: it is the caller's to repeat.
  TurnQueue::Turn turn = exchange_turns_.Take(std::chrono::steady_clock::now() + timeout);
  if (!turn) {
    const bool stopped = exchange_turns_.Closed();
    log_.error(stopped ? "SyncSendAndReceive: Stopped!" : "SyncSendAndReceive: Timed out waiting for the bus!");
    status_ = 1;
    exchange.outcome = stopped ? Exchange::Outcome::STOPPED : Exchange::Outcome::BUSY;
    // By then the exchange that holds the bus now has ended, whatever its device does.
    exchange.retry_after = std::chrono::ceil<std::chrono::seconds>(timeout);
    return exchange;
  }

  {
    std::lock_guard<std::recursive_mutex> lock(response_lock_);
    matcher_.Begin(request);
    MatcherChangedLocked();
    exchange_received_ = false;
    exchange_result_ = QuendoFieldBusMessage();
  }

  BusRegistration registration;
  bool sent = false;
  try {
    OSTREL_DEBUG(log_, "Sending REQUEST -> " << request.PrintShort());
    const unsigned char device_id = request.GetDeviceID();
    // The exchange waits in this call, so the bus outlives the registration.
    registration = BusRegistration::ReceiveByID(
        shared_from_this(), device_id, [this](QuendoFieldBusMessage message) { OnExchangeResponse(message); });
    OSTREL_DEBUG(log_, "Registered callback " << boost::uuids::to_string(registration.Id()) << " for device "
                                               << std::to_string(device_id));

    if (!AsyncSend(request)) {
      log_.error("SyncSendAndReceive: Message sending failed!");
    } else {
      sent = true;
      // A steady clock: the box's wall clock may be set while an exchange waits.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      std::unique_lock<std::recursive_mutex> lock(response_lock_);
      response_condition_.wait_until(lock, deadline, [this] { return exchange_received_ || stopped_; });
      if (!exchange_received_) {
        log_.error(stopped_ ? "SyncSendAndReceive: Stopped!" : "SyncSendAndReceive: Timed out!");
      }
    }
  } catch (const boost::system::system_error& e) {
    log_.error(std::string("A system error occurred while trying to synchronously send QuendoFieldBus message:  ") +
               e.what());
  } catch (const std::system_error& e) {
    log_.error(std::string("A system error occurred while trying to synchronously send QuendoFieldBus message:  ") +
               e.what());
  } catch (const std::exception& e) {
    log_.error(std::string("Failed to synchronously send QuendoFieldBus message:  ") + e.what());
  } catch (...) {
    log_.error("An unknown error occurred while trying to synchronously send QuendoFieldBus message!");
  }

  // Close the exchange under the response lock first, then disconnect without it:
  // dispatch holds the registry lock while a response callback waits for the
  // response lock, so disconnecting under the response lock could deadlock. A
  // response that slips in between finds the exchange closed and leaves it alone.
  // A request sent in vain stays expected for one more timeout, so that its late
  // answer is not taken for the answer of the next exchange.
  util::Count(util::Counters().exchanges);
  {
    std::lock_guard<std::recursive_mutex> lock(response_lock_);
    if (sent && !exchange_received_) {
      util::Count(util::Counters().exchange_timeouts);
      matcher_.Abandon(std::chrono::steady_clock::now() + timeout);
    } else {
      matcher_.End();
    }
    MatcherChangedLocked();
    exchange.answer = exchange_result_;
    if (exchange_received_) {
      exchange.outcome = Exchange::Outcome::ANSWERED;
    } else if (!sent) {
      exchange.outcome = Exchange::Outcome::NOT_SENT;
      // The port refuses while its link is down; a link comes back within seconds.
      exchange.retry_after = std::chrono::ceil<std::chrono::seconds>(timeout);
    } else {
      exchange.outcome = stopped_ ? Exchange::Outcome::STOPPED : Exchange::Outcome::NO_ANSWER;
    }
  }
  registration.Withdraw();
  status_ = exchange.answer.IsValid() ? 0 : 1;
  return exchange;
}

void CanBus::MatcherChangedLocked() { expecting_.store(matcher_.Expecting(), std::memory_order_release); }

void CanBus::AttributeToExchange(const QuendoFieldBusMessage& message) {
  // Most frames come while no exchange waits: they pass without the lock. An exchange
  // sets the flag before it sends its request, so its answer finds it set.
  if (!expecting_.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(response_lock_);
  if (!matcher_.Expecting()) {
    return;
  }
  const ExchangeMatcher::Owner owner = matcher_.Attribute(message, std::chrono::steady_clock::now());
  MatcherChangedLocked();
  switch (owner) {
    case ExchangeMatcher::Owner::RUNNING:
      // The first answer is the exchange's: a retry may get its own answer on top of
      // the one it took from the request it repeats.
      if (!exchange_received_) {
        exchange_received_ = true;
        exchange_result_ = message;
        response_condition_.notify_all();
      }
      break;
    case ExchangeMatcher::Owner::ABANDONED:
      OSTREL_DEBUG(log_, "Late answer of an abandoned exchange -> " << message.PrintShort());
      break;
    case ExchangeMatcher::Owner::NONE:
      break;
  }
}

void CanBus::OnExchangeResponse(const QuendoFieldBusMessage& message) {
  // Whose answer it is was decided before the dispatch (AttributeToExchange).
  OSTREL_DEBUG(log_, "Got RESPONSE -> " << message.PrintShort());
}

platform::ICanBusIO::CanMessageRaw CanBus::FieldBusMessageToRawCan(QuendoFieldBusMessage message) {
  platform::ICanBusIO::CanMessageRaw raw;
  raw.identifier = message.GetIdentifierRaw();
  const std::vector<uint8_t> data = message.GetData();
  const std::size_t length = std::min(data.size(), sizeof(raw.data));
  std::copy_n(data.begin(), length, raw.data);
  raw.length = static_cast<uint8_t>(length);
  return raw;
}

QuendoFieldBusMessage CanBus::RawCanToFieldBusMessage(platform::ICanBusIO::CanMessageRaw raw) {
  // A corrupt length must not read past the frame's eight data bytes.
  const auto length = static_cast<unsigned char>(std::min<std::size_t>(raw.length, sizeof(raw.data)));
  QuendoFieldBusMessage message(raw.identifier, raw.data, length);
  message.SetTimestamp(util::LocalTimeNow());
  return message;
}

void CanBus::OnAsyncReadCB(platform::ICanBusIO::CanMessageRaw raw) {
  util::Count(util::Counters().can_frames_received);
  const QuendoFieldBusMessage message = RawCanToFieldBusMessage(raw);
  // Asked once for the frame's lines, not per line: every frame passes here, and
  // each question costs about 35 instructions of log4cpp's category chain.
  const bool debug = log_.isDebugEnabled();
  if (debug) {
    log_.debug("OnAsyncReadCB: Msg received: " + message.PrintShort());
  }
  // Once per frame, whatever registrations see it: an answer must go to one exchange.
  AttributeToExchange(message);
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  try {
    Dispatch(all_callbacks_, message, false, debug);
    Dispatch(device_callbacks_[message.GetDeviceID()], message, true, debug);
  } catch (const std::exception& e) {
    log_.error(std::string("Exception caught while dispatching callback:") + e.what());
    status_ = 1;
  } catch (const generic::Exception& e) {
    log_.error("Exception caught while dispatching callback:" + e.What());
    status_ = 1;
  } catch (...) {
    log_.error("Unknown exception caught while dispatching callback!");
    status_ = 1;
  }
}

void CanBus::Dispatch(CallbackTable& registry, const QuendoFieldBusMessage& message, bool log_each, bool debug) {
  // The table copes with a callback that disconnects itself or others, or registers
  // (the registry lock is recursive).
  if (log_each && debug) {
    registry.Walk(message, [this](const boost::uuids::uuid& id) { LogCall(id); });
  } else {
    registry.Walk(message, [](const boost::uuids::uuid&) {});
  }
}

void CanBus::LogCall(const boost::uuids::uuid& id) {
  log_.debug("Executing callback with id " + boost::uuids::to_string(id));
}

void CanBus::SetExchangeTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::recursive_mutex> lock(response_lock_);
  exchange_timeout_ = timeout;
}

}  // namespace domain
