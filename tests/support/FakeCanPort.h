#pragma once
// The raw CAN port double of the tests, the bench and the fuzzers: records every frame
// written, hands received frames to the registered read callbacks, and lets each
// operation succeed, fail or throw, to play a broken port. GetStatus is always 0; the
// bus is lost while the test says so.
//
// Two ways in for a received frame:
// - Deliver: the frame as a port hands it on (the 29-bit identifier), straight to the
//   callbacks, copied first and called outside the lock. Made with an io_service, the
//   callbacks run on that io_service's thread, as a port's read handler runs them;
//   made without, at once on the calling thread.
// - Inject: the frame as the kernel hands it to a port, through what SocketCanIO's read
//   handler does per frame (platform::canio::FrameDelivery: its log lines in
//   "SocketCanIO", the frame filter, the callbacks under their lock), on the calling
//   thread. The bench's frame loop runs on this: it costs what the real port costs per
//   frame and nothing more, so keep it free of anything else.
//
// Threads: any thread may open, close, register, write, deliver and read what was
// written. Inject is for one thread at a time, as a port's read handler; a callback it
// runs must not register callbacks of this port (their lock is held, as in the ports).
//
// Lock order: no lock of the port is held while a callback or the write hook runs.

#include <linux/can.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <cstddef>
#include <functional>
#include <log4cpp/Category.hh>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "CallLog.h"
#include "platform/can/FrameDelivery.h"
#include "platform/can/ReadCallbacks.h"
#include "platform/can/ICanBusIO.h"

namespace testsupport {

class FakeCanPort : public platform::ICanBusIO {
 public:
  enum class Outcome { SUCCEED, FAIL, THROW };
  using WriteHook = std::function<void(const CanMessageRaw&)>;

  FakeCanPort() = default;
  explicit FakeCanPort(boost::asio::io_service& io) : io_(&io) {}

  bool Open() override { return Act(open_); }
  bool Close() override { return Act(close_); }

  // A refused or throwing read registers nothing; a registration serves both ways in.
  bool AsyncRead(ReadCallback callback) override {
    if (!Act(read_) || !kernel_callbacks_.Add(log_, callback)) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back(std::move(callback));
    return true;
  }

  // Records the frame and runs the write hook before the outcome decides: a refused
  // or throwing write is recorded too.
  bool AsyncWrite(CanMessageRaw message) override {
    if (const WriteHook hook = written_.Record(message)) {
      hook(message);
    }
    return Act(write_);
  }

  int GetStatus() override { return 0; }
  bool IsBusLost() const override { return bus_lost_; }

  // A frame as a port hands it on (see the top of the file).
  void Deliver(const CanMessageRaw& raw) {
    if (io_ != nullptr) {
      io_->post([this, raw] { Dispatch(raw); });
      return;
    }
    Dispatch(raw);
  }

  // A frame as the kernel hands it to a port (see the top of the file).
  void Inject(const struct can_frame& frame) {
    // One frame per read: the ports deliver a read's frames together, so this is
    // the costliest case.
    platform::canio::FrameDelivery delivery(log_, kernel_callbacks_);
    delivery.Deliver(frame, sizeof(frame));
  }

  // Runs for every write, on the writer's thread, after the frame is recorded.
  void SetOnWrite(WriteHook hook) { written_.SetReaction(std::move(hook)); }
  std::vector<CanMessageRaw> Written() const { return written_.Calls(); }
  void ClearWritten() { written_.Clear(); }
  std::size_t ReadCallbackCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_.size();
  }

  // Set before or while the code under test calls the port.
  std::atomic<Outcome> open_{Outcome::SUCCEED};
  std::atomic<Outcome> close_{Outcome::SUCCEED};
  std::atomic<Outcome> read_{Outcome::SUCCEED};
  std::atomic<Outcome> write_{Outcome::SUCCEED};
  std::atomic<bool> bus_lost_{false};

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

  void Dispatch(const CanMessageRaw& raw) {
    std::vector<ReadCallback> callbacks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callbacks = callbacks_;
    }
    for (auto& callback : callbacks) {
      callback(raw);
    }
  }

  boost::asio::io_service* const io_ = nullptr;
  log4cpp::Category& log_ = log4cpp::Category::getInstance("SocketCanIO");
  platform::canio::ReadCallbacks kernel_callbacks_;  // Inject's; locks itself

  std::mutex mutex_;
  std::vector<ReadCallback> callbacks_;  // mutex_; Deliver's

  CallLog<CanMessageRaw, WriteHook> written_;  // locks itself
};

}  // namespace testsupport
