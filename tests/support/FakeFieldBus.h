#pragma once
// The field-bus service double of the tests: keeps the registrations, records what is
// sent and exchanged, answers exchanges through a scripted responder and hands
// messages to the registered callbacks. Any thread may register, send or read.
//
// Two ways of delivering:
// - made with an io_service, Deliver posts the message to that io_service's thread and
//   dispatches it there as the real bus service does: under the recursive registry
//   lock (callbacks may register and disconnect meanwhile; a disconnect waits for a
//   running dispatch), first to the registrations for all messages, then to those for
//   the message's device id (looked up after the first group ran, so a device that the
//   first group registered gets the same message); a callback that throws is passed over.
// - made without, Deliver calls the callbacks of the message's device id and those for
//   all messages on the calling thread, copied first and called outside the lock, as a
//   dispatch that took its copy before a disconnect would.

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "CallLog.h"
#include "MessagePrinter.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace testsupport {

class FakeFieldBus : public domain::IQuendoFieldBus {
 public:
  using Message = domain::QuendoFieldBusMessage;
  // The answer to an exchange; none: the exchange times out (an invalid message).
  using Responder = std::function<std::optional<Message>(const Message&)>;
  using SendHook = std::function<void(const Message&)>;

  FakeFieldBus() = default;
  explicit FakeFieldBus(boost::asio::io_service& io) : io_(&io) {}

  bool Start() override { return true; }
  bool Stop() override { return true; }
  int GetStatus() const override { return 0; }

  boost::uuids::uuid AsyncReceiveAll(Callback callback) override {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    const boost::uuids::uuid id = generator_();
    all_[id] = std::move(callback);
    return id;
  }
  boost::uuids::uuid AsyncReceiveByID(unsigned char device_id, Callback callback) override {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    const boost::uuids::uuid id = generator_();
    by_id_[device_id][id] = std::move(callback);
    return id;
  }
  void DisconnectCb(boost::uuids::uuid id) override {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    all_.erase(id);
    for (auto& entry : by_id_) {
      entry.second.erase(id);
    }
    disconnected_.push_back(id);
  }

  // Records the message, then runs the send hook (outside the lock).
  bool AsyncSend(Message message) override {
    const int throw_on_send_to = throw_on_send_to_;
    if (throw_on_send_to >= 0 && message.GetDeviceID() == throw_on_send_to) {
      throw std::runtime_error("port broke");
    }
    if (const SendHook hook = sent_.Record(message)) {
      hook(message);
    }
    return true;
  }

  // Records the request; an exchange set by EndExchangesWith ends it so, otherwise it
  // goes to SyncSendAndReceive.
  domain::Exchange RunExchange(Message request) override {
    std::optional<domain::Exchange> ending;
    {
      std::lock_guard<std::mutex> lock(ending_lock_);
      ending = ending_;
    }
    if (!ending) {
      return IQuendoFieldBus::RunExchange(std::move(request));
    }
    exchanged_.Record(request);
    return *ending;
  }

  // Records the request; the responder's answer also reaches every registration for
  // its address, as a received response does.
  Message SyncSendAndReceive(Message request) override {
    const Responder responder = exchanged_.Record(request);
    std::optional<Message> response;
    if (responder) {
      response = responder(request);
    }
    if (!response) {
      return Message();
    }
    Deliver(*response);
    return *response;
  }

  // Hands a received message to the registrations (see the top of the file).
  void Deliver(const Message& message) {
    if (io_ != nullptr) {
      io_->post([this, message] {
        std::lock_guard<std::recursive_mutex> lock(registry_lock_);
        Dispatch(all_, message);
        auto it = by_id_.find(message.GetDeviceID());
        if (it != by_id_.end()) {
          Dispatch(it->second, message);
        }
      });
      return;
    }
    std::vector<Callback> callbacks = CallbacksFor(message.GetDeviceID());
    {
      std::lock_guard<std::recursive_mutex> lock(registry_lock_);
      for (const auto& entry : all_) {
        callbacks.push_back(entry.second);
      }
    }
    for (auto& callback : callbacks) {
      callback(message);
    }
  }

  // Copies of the callbacks registered for device_id now.
  std::vector<Callback> CallbacksFor(unsigned char device_id) {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    std::vector<Callback> callbacks;
    auto it = by_id_.find(device_id);
    if (it != by_id_.end()) {
      for (const auto& entry : it->second) {
        callbacks.push_back(entry.second);
      }
    }
    return callbacks;
  }

  // Registration counts, so tests can check that what registered withdrew again.
  std::size_t AllRegistrations() {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    return all_.size();
  }
  std::size_t RegistrationsFor(unsigned char device_id) {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    auto it = by_id_.find(device_id);
    return it == by_id_.end() ? 0 : it->second.size();
  }
  std::size_t DeviceRegistrations() {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    std::size_t count = 0;
    for (const auto& entry : by_id_) {
      count += entry.second.size();
    }
    return count;
  }
  // Every live registration, for all messages and by device id.
  std::vector<boost::uuids::uuid> Registrations() {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    std::vector<boost::uuids::uuid> ids;
    for (const auto& entry : all_) {
      ids.push_back(entry.first);
    }
    for (const auto& device : by_id_) {
      for (const auto& entry : device.second) {
        ids.push_back(entry.first);
      }
    }
    return ids;
  }
  // The registrations withdrawn so far, in order.
  std::vector<boost::uuids::uuid> Disconnected() {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    return disconnected_;
  }

  std::vector<Message> Sent() const { return sent_.Calls(); }
  std::vector<Message> Exchanged() const { return exchanged_.Calls(); }
  void ClearSent() { sent_.Clear(); }
  void SetResponder(Responder responder) { exchanged_.SetReaction(std::move(responder)); }
  void SetOnSend(SendHook hook) { sent_.SetReaction(std::move(hook)); }
  // AsyncSend to device_id throws from now on; -1: never.
  void ThrowOnSendTo(int device_id) { throw_on_send_to_ = device_id; }
  // Every RunExchange from now on ends as exchange says (what only the bus service
  // knows: BUSY, STOPPED, NOT_SENT); nullopt: the responder answers again.
  void EndExchangesWith(std::optional<domain::Exchange> exchange) {
    std::lock_guard<std::mutex> lock(ending_lock_);
    ending_ = std::move(exchange);
  }

 private:
  using Registry = std::map<boost::uuids::uuid, Callback>;

  // Callbacks may register or disconnect while the walk is under way.
  static void Dispatch(Registry& registry, const Message& message) {
    auto it = registry.begin();
    while (it != registry.end()) {
      const boost::uuids::uuid id = it->first;
      Callback callback = it->second;
      try {
        callback(message);
      } catch (...) {
        // The real bus service logs and goes on.
      }
      it = registry.upper_bound(id);
    }
  }

  boost::asio::io_service* const io_ = nullptr;

  std::recursive_mutex registry_lock_;
  boost::uuids::random_generator generator_;  // registry lock
  Registry all_;                              // registry lock
  std::map<unsigned char, Registry> by_id_;   // registry lock
  std::vector<boost::uuids::uuid> disconnected_;  // registry lock

  CallLog<Message, SendHook> sent_;        // locks itself
  CallLog<Message, Responder> exchanged_;  // locks itself
  std::atomic<int> throw_on_send_to_{-1};
  std::mutex ending_lock_;
  std::optional<domain::Exchange> ending_;  // ending lock
};

}  // namespace testsupport
