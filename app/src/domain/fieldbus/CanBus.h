#pragma once
// The field-bus service: the only user of the raw CAN port.

#include <array>
#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <log4cpp/Category.hh>
#include <memory>
#include <mutex>

#include "domain/fieldbus/CallbackTable.h"
#include "domain/fieldbus/ExchangeMatcher.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"
#include "domain/fieldbus/TurnQueue.h"
#include "platform/can/ICanBusIO.h"
#include "platform/IProgramOptions.h"

namespace domain {

// Threads: the io_service thread runs OnAsyncReadCB and therefore every callback;
// web-server threads run SyncSendAndReceive, registrations and sends; the main
// thread runs Start and Stop.
// Lock order: exchange turn -> (registry lock | response lock | send lock), and
// registry lock -> response lock (a response callback runs inside dispatch). The
// receive path attributes a message under the response lock before it takes the
// registry lock; the exchange never takes the registry lock while it holds the
// response lock.
class CanBus : public IQuendoFieldBus,
               public std::enable_shared_from_this<CanBus>,
               public boost::noncopyable {
 public:
  // Throws std::invalid_argument for an empty options or port pointer.
  static std::shared_ptr<CanBus> Create(std::shared_ptr<platform::IProgramOptions> options,
                                        std::shared_ptr<platform::ICanBusIO> port);
  CanBus(std::shared_ptr<platform::IProgramOptions> options, std::shared_ptr<platform::ICanBusIO> port);
  ~CanBus() override;

  bool Start() override;
  bool Stop() override;
  int GetStatus() const override;
  boost::uuids::uuid AsyncReceiveAll(Callback callback) override;
  boost::uuids::uuid AsyncReceiveByID(unsigned char device_id, Callback callback) override;
  void DisconnectCb(boost::uuids::uuid id) override;
  bool AsyncSend(QuendoFieldBusMessage message) override;
  // A request waits for the bus at most as long as for its answer (the exchange
  // timeout) and is then BUSY, unsent: the bus goes to one exchange at a time, and a
  // line behind devices that do not answer must not hold every web-server thread.
  // So a request holds its thread for at most twice the timeout.
  Exchange RunExchange(QuendoFieldBusMessage request) override;
  QuendoFieldBusMessage SyncSendAndReceive(QuendoFieldBusMessage request) override;

  // The frame for the port: identifier with the extended-frame flag, payload bytes.
  static platform::ICanBusIO::CanMessageRaw FieldBusMessageToRawCan(QuendoFieldBusMessage message);
  // The received frame as a message stamped with the local time of conversion.
  static QuendoFieldBusMessage RawCanToFieldBusMessage(platform::ICanBusIO::CanMessageRaw raw);

  // The port's read callback (installed by Start); io_service thread.
  void OnAsyncReadCB(platform::ICanBusIO::CanMessageRaw raw);

 protected:
  // The exchange waits 5 seconds; tests shorten it.
  void SetExchangeTimeout(std::chrono::milliseconds timeout);

 private:
  // Calls every callback of registry in registration order; tolerates callbacks
  // that register or disconnect (on this thread) while the walk is under way.
  // debug: whether the bus's debug lines are on (asked once per frame).
  void Dispatch(CallbackTable& registry, const QuendoFieldBusMessage& message, bool log_each, bool debug);
  // Out of line, so that the walk without debug lines keeps a small stack frame.
  __attribute__((noinline)) void LogCall(const boost::uuids::uuid& id);
  // Hands message to the running exchange when it is its answer; io_service thread.
  void AttributeToExchange(const QuendoFieldBusMessage& message);
  // Keeps expecting_ in step with matcher_; under response_lock_, after each change.
  void MatcherChangedLocked();
  void OnExchangeResponse(const QuendoFieldBusMessage& message);

  log4cpp::Category& log_;
  std::shared_ptr<platform::IProgramOptions> options_;  // kept, not consulted
  std::shared_ptr<platform::ICanBusIO> port_;

  // Both registries are guarded by registry_lock_. One table per possible device-id
  // byte, indexed by it: no lookup per frame, and no argument can index past the end.
  CallbackTable all_callbacks_;
  std::array<CallbackTable, 256> device_callbacks_;

  TurnQueue exchange_turns_;  // one synchronous exchange on the bus at a time
  std::condition_variable_any response_condition_;
  std::recursive_mutex response_lock_;
  std::recursive_mutex registry_lock_;
  std::recursive_mutex send_lock_;

  // Guarded by response_lock_: the running exchange and the abandoned ones whose
  // answers may still come, the running exchange's result, and whether Stop has
  // ended all exchanges.
  ExchangeMatcher matcher_;
  bool exchange_received_ = false;
  QuendoFieldBusMessage exchange_result_;
  bool stopped_ = false;
  std::chrono::milliseconds exchange_timeout_{5000};
  // matcher_.Expecting() as of its last change: written under response_lock_, read
  // by the event loop without it.
  std::atomic<bool> expecting_{false};

  std::atomic<int> status_{0};
};

}  // namespace domain
