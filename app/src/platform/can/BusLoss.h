#pragma once
// Whether a CAN port's bus is gone, the two log lines that tell it, and the timer
// that looks for its return.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "platform/can/FrameDelivery.h"

namespace log4cpp {
class Category;
}

namespace platform {
namespace canio {

// A port's bus is lost when its socket fails to read (SocketCAN reports a link
// taken down by ifdown, ip link or the driver, an interface that went away) or when
// the controller reports bus-off in an error frame. It is back when the port reads
// again on a link that is up; after a bus-off, when the controller reports its
// restart or its return to error-active, or when a frame other than an error frame
// arrives (a controller that is bus-off receives none; some restart on their own
// without saying so). A link may stay down for hours: the loss is logged once, as
// an error, and the return once, as info, however many checks lie between them.
//
// While the bus is lost the port reports status 1 whatever its last operation
// did, so the box's red LED (domain/box/BoxHealth.h) and its metrics say so.
//
// Threads: the port's state mutex guards everything but IsLost, which any thread
// may ask (GetStatus is called from web workers and the alive timer).
class BusLoss {
 public:
  enum class Cause {
    kNone,
    kLink,    // the socket failed to read: the port checks the link by timer
    kBusOff,  // the controller is bus-off: its error frames, or frames received, tell the return
  };

  // A link that comes up is read within this time; a check costs two ioctls.
  static constexpr std::chrono::milliseconds kCheckPeriod{250};

  // What the frames of one read told of the controller. Fed only the frames that did
  // not simply pass, so that a frame that passes costs the read nothing.
  class ReadReport {
   public:
    void Note(unsigned index, FrameDelivery::Outcome outcome) {
      if (outcome == FrameDelivery::Outcome::kFailed) {
        ++failed_since_;
        return;
      }
      last_ = outcome;
      at_ = index;
      failed_since_ = 0;
    }
    // A frame of the read told of a bus-off or its end.
    bool Told() const { return last_ != FrameDelivery::Outcome::kPassed; }

   private:
    friend class BusLoss;
    FrameDelivery::Outcome last_ = FrameDelivery::Outcome::kPassed;
    unsigned at_ = 0;            // index of that frame
    unsigned failed_since_ = 0;  // frames after it (or in the read) that failed
  };

  explicit BusLoss(boost::asio::io_context& io) : timer_(io) {}
  BusLoss(const BusLoss&) = delete;
  BusLoss& operator=(const BusLoss&) = delete;

  // Marks the bus lost. Logs "Bus lost on interface '<itf>': <why>" only when it
  // was there; a link failure replaces a bus-off (the link check then decides).
  void Lose(log4cpp::Category& log, const std::string& itf, Cause cause, const std::string& why);
  // Marks the bus there. When it was lost, logs "Bus back on interface '<itf>'
  // after <seconds> s: <how>" and returns true.
  bool Regain(log4cpp::Category& log, const std::string& itf, const char* how);
  // After a read of frames frames that told report: a bus-off loses the bus, its end
  // (or a frame that passed after it) regains it.
  void AfterRead(log4cpp::Category& log, const std::string& itf, const ReadReport& report, unsigned frames);
  // Forgets a loss without a line and stops the checks (the port closes).
  void Clear();

  bool IsLost() const { return lost_.load(std::memory_order_relaxed); }
  Cause CauseOfLoss() const { return cause_; }

  // Calls check(error) kCheckPeriod from now on the event loop; a pending check is
  // replaced (error operation_aborted for it).
  template <typename Check>
  void CheckLater(Check check) {
    timer_.expires_after(kCheckPeriod);
    timer_.async_wait(std::move(check));
  }

 private:
  boost::asio::steady_timer timer_;
  std::atomic<bool> lost_{false};
  Cause cause_ = Cause::kNone;
  std::chrono::steady_clock::time_point lost_at_{};
};

}  // namespace canio
}  // namespace platform
