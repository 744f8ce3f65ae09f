/*
 * Keeps one loss record per port: Lose opens it, Regain or Clear ends it, and AfterRead drives
 * both from what a read told. The cause decides who may end a loss, while the atomic flag mirrors
 * it for readers without the port's mutex.
 */
#include "platform/can/BusLoss.h"

#include <log4cpp/Category.hh>

#include <cstdio>

#include "util/Log.h"

namespace platform {
namespace canio {

constexpr std::chrono::milliseconds BusLoss::kCheckPeriod;

void BusLoss::Lose(log4cpp::Category& log, const std::string& itf, Cause cause, const std::string& why) {
  if (cause_ == Cause::kNone) {
    lost_at_ = std::chrono::steady_clock::now();
    OSTREL_LOG(log, log4cpp::Priority::ERROR, "Bus lost on interface '" << itf << "': " << why);
  }
  // A link loss is sticky: a later bus-off cannot replace it, and the start time stays that of the
  // first loss.
  if (cause_ != Cause::kLink) {
    cause_ = cause;
  }
  lost_.store(true, std::memory_order_relaxed);
}

bool BusLoss::Regain(log4cpp::Category& log, const std::string& itf, const char* how) {
  if (cause_ == Cause::kNone) {
    return false;
  }
  cause_ = Cause::kNone;
  lost_.store(false, std::memory_order_relaxed);
  timer_.cancel();
  const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - lost_at_;
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.1f", lasted.count());
  OSTREL_LOG(log, log4cpp::Priority::INFO, "Bus back on interface '" << itf << "' after " << seconds << " s: " << how);
  return true;
}

void BusLoss::AfterRead(log4cpp::Category& log, const std::string& itf, const ReadReport& report,
                        unsigned frames) {
  using Outcome = FrameDelivery::Outcome;
  if (report.last_ == Outcome::kBusOff) {
    Lose(log, itf, Cause::kBusOff, "the controller is bus-off");
  }
  // During a link loss, frames prove nothing here.
  if (cause_ != Cause::kBusOff) {
    return;
  }
  // Frames behind the telling one, or the whole read if none told. With 5 frames, a bus-off at
  // index 1 leaves 3; if 2 of them failed, one passed and the bus is back.
  const unsigned after = report.Told() ? frames - 1 - report.at_ : frames;
  if (report.last_ == Outcome::kRestarted) {
    Regain(log, itf, "the controller restarted");
  } else if (after > report.failed_since_) {
    Regain(log, itf, "frames arrive again");
  }
}

void BusLoss::Clear() {
  cause_ = Cause::kNone;
  lost_.store(false, std::memory_order_relaxed);
  timer_.cancel();
}

}  // namespace canio
}  // namespace platform
