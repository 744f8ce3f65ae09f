#pragma once
// A bus service double for the box node: keeps the registrations, records what is
// sent, and hands messages to the callbacks of their device id. Thread-safe; Deliver
// calls the callbacks on the calling thread, outside the lock (as the real service
// copies them before calling).

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "domain/IQuendoFieldBus.h"
#include "domain/QuendoFieldBusMessage.h"

namespace domain {
// Lets gtest show messages in their log form.
inline void PrintTo(const QuendoFieldBusMessage& message, std::ostream* os) { *os << message.PrintShort(); }
}  // namespace domain

namespace settingstest {

class FakeFieldBus : public domain::IQuendoFieldBus {
 public:
  bool Start() override { return true; }
  bool Stop() override { return true; }
  int GetStatus() const override { return 0; }

  boost::uuids::uuid AsyncReceiveAll(Callback) override { throw std::logic_error("not used by the box node"); }

  boost::uuids::uuid AsyncReceiveByID(unsigned char device_id, Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const boost::uuids::uuid id = generator_();
    registrations_[id] = {device_id, std::move(callback)};
    return id;
  }

  void DisconnectCb(boost::uuids::uuid id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.erase(id);
    disconnected_.push_back(id);
  }

  bool AsyncSend(domain::QuendoFieldBusMessage message) override {
    std::function<void(const domain::QuendoFieldBusMessage&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(message);
      hook = on_send_;
    }
    if (hook) {
      hook(message);
    }
    return true;
  }

  domain::QuendoFieldBusMessage SyncSendAndReceive(domain::QuendoFieldBusMessage) override {
    throw std::logic_error("not used by the box node");
  }

  // Calls every callback registered for the message's device id.
  void Deliver(const domain::QuendoFieldBusMessage& message) {
    for (auto& callback : CallbacksFor(message.GetDeviceID())) {
      callback(message);
    }
  }

  std::vector<Callback> CallbacksFor(unsigned char device_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Callback> callbacks;
    for (const auto& entry : registrations_) {
      if (entry.second.first == device_id) {
        callbacks.push_back(entry.second.second);
      }
    }
    return callbacks;
  }

  std::vector<boost::uuids::uuid> Registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<boost::uuids::uuid> ids;
    for (const auto& entry : registrations_) {
      ids.push_back(entry.first);
    }
    return ids;
  }
  std::vector<boost::uuids::uuid> Disconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
  }
  std::vector<domain::QuendoFieldBusMessage> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }
  void SetOnSend(std::function<void(const domain::QuendoFieldBusMessage&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_send_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  boost::uuids::random_generator generator_;
  std::map<boost::uuids::uuid, std::pair<unsigned char, Callback>> registrations_;
  std::vector<boost::uuids::uuid> disconnected_;
  std::vector<domain::QuendoFieldBusMessage> sent_;
  std::function<void(const domain::QuendoFieldBusMessage&)> on_send_;
};

}  // namespace settingstest
