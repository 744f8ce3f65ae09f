#pragma once
// Test doubles for the bus service: a raw CAN port that records writes and delivers
// frames on an io_service.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_service.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MessagePrinter.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"
#include "platform/can/ICanBusIO.h"
#include "FakeOptions.h"

namespace bustest {

using Raw = platform::ICanBusIO::CanMessageRaw;

inline Raw MakeRaw(uint32_t identifier, std::vector<uint8_t> data = {}) {
  Raw raw;
  raw.identifier = identifier;
  raw.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), raw.data);
  return raw;
}

// Thread-safe: the service writes from any thread, frames are read on the io_service.
class FakeCanPort : public platform::ICanBusIO {
 public:
  enum class Outcome { SUCCEED, FAIL, THROW };

  explicit FakeCanPort(boost::asio::io_service& io) : io_(io) {}

  bool Open() override { return Act(open_); }
  bool Close() override { return Act(close_); }

  bool AsyncRead(ReadCallback callback) override {
    if (!Act(read_)) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back(std::move(callback));
    return true;
  }

  bool AsyncWrite(CanMessageRaw message) override {
    std::function<void(const Raw&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_.push_back(message);
      hook = on_write_;
    }
    if (hook) {
      hook(message);
    }
    return Act(write_);
  }

  int GetStatus() override { return 0; }

  // Hands a frame to the registered callbacks on the io_service thread, as the
  // port's read handler does.
  void Deliver(const Raw& raw) {
    io_.post([this, raw] {
      std::vector<ReadCallback> callbacks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks = callbacks_;
      }
      for (auto& callback : callbacks) {
        callback(raw);
      }
    });
  }

  void SetOnWrite(std::function<void(const Raw&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_write_ = std::move(hook);
  }
  std::vector<Raw> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  std::size_t ReadCallbackCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_.size();
  }

  std::atomic<Outcome> open_{Outcome::SUCCEED};
  std::atomic<Outcome> close_{Outcome::SUCCEED};
  std::atomic<Outcome> read_{Outcome::SUCCEED};
  std::atomic<Outcome> write_{Outcome::SUCCEED};

 private:
  static bool Act(const std::atomic<Outcome>& outcome) {
    switch (outcome.load()) {
      case Outcome::SUCCEED:
        return true;
      case Outcome::FAIL:
        return false;
      case Outcome::THROW:
        throw std::runtime_error("port broke");
    }
    return false;
  }

  boost::asio::io_service& io_;
  std::mutex mutex_;
  std::vector<ReadCallback> callbacks_;
  std::vector<Raw> written_;
  std::function<void(const Raw&)> on_write_;
};

}  // namespace bustest
