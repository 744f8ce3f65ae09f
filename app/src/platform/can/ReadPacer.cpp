#include "platform/can/ReadPacer.h"

#include <algorithm>

#include "platform/can/ReceiveBatch.h"

namespace platform {
namespace canio {

constexpr std::chrono::microseconds ReadPacer::kMinPause;
constexpr std::chrono::microseconds ReadPacer::kMaxPause;
constexpr std::chrono::microseconds ReadPacer::kBusyWithin;

ReadPacer::ReadPacer(unsigned capacity)
    : capacity_(std::max(1u, std::min(capacity, ReceiveBatch::kDatagrams))) {}

ReadPacer::Decision ReadPacer::AfterRead(Clock::time_point now, unsigned datagrams, unsigned frames) {
  const bool had_last_read = have_last_read_;
  const Clock::duration since_last = now - last_read_;
  have_last_read_ = true;
  last_read_ = now;
  if (datagrams == 0) {
    have_last_read_ = false;  // quiet: the next frame is read the moment it comes
    return {Next::kWaitReadable, {}};
  }
  if (datagrams >= ReceiveBatch::kDatagrams) {
    return {Next::kReadNow, {}};
  }
  // Pausing pays only when frames pile up between reads anyway. A sparse bus
  // is read frame by frame, at once, and so is a request answered frame by
  // frame: its sender waits for each answer, so a pause would only slow it.
  if (!had_last_read || frames < kBusyFrames || since_last * kBusyFrames > kBusyWithin * frames) {
    return {Next::kWaitReadable, {}};
  }
  // The time in which, at the rate these datagrams came, that share of the
  // queue fills.
  const auto pause =
      std::chrono::duration_cast<std::chrono::microseconds>(since_last * (capacity_ * kQueueShare) / datagrams);
  if (pause < kMinPause) {
    return {Next::kWaitReadable, {}};
  }
  return {Next::kReadLater, std::min(pause, kMaxPause)};
}

}  // namespace canio
}  // namespace platform
