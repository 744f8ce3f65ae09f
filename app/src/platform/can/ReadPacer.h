#pragma once

#include <chrono>

namespace platform {
namespace canio {

// When a port reads next. Every wake-up of the event loop costs a few system
// calls and a context switch, far more than the frames it takes: a reader that
// wakes for each frame of a saturated bus spends most of its time waking.
// So, like a network driver that switches from interrupts to polling under
// load, a port reads at once while the bus is quiet, but once frames pile up
// between reads (kBusyFrames in one read) it reads them on a short timer
// instead, paced so that the receive queue fills to kQueueShare at most, and
// goes back to waiting when a read finds fewer. A full batch reads again at
// once: more is waiting and the next frame could be lost.
//
// On a quiet bus nothing changes (a response is read the moment it arrives);
// on a busy one a frame waits kMaxPause at most.
//
// Threads: one reader at a time (the ports hold their read mutex).
class ReadPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Shorter pauses save no wake-up: a timer costs as many system calls as
  // the readiness it replaces.
  static constexpr std::chrono::microseconds kMinPause{1000};
  // At the field bus's full rate a read every 10 ms takes about 76 frames;
  // the event loop then wakes 100 times a second for the bus.
  static constexpr std::chrono::microseconds kMaxPause{10000};
  // The bus counts as busy when a read takes this many frames, and they came
  // within kBusyWithin.
  static constexpr unsigned kBusyFrames = 4;
  static constexpr std::chrono::microseconds kBusyWithin{5000};
  // The share of the receive queue a pause lets fill at the rate last seen:
  // the rest is room for a rate a third higher. The SocketCAN port counts one
  // batch as its queue, a fraction of what its receive buffer holds, and a
  // full emulated queue makes its senders wait, not lose.
  static constexpr double kQueueShare = 0.75;

  enum class Next {
    kWaitReadable,  // wait until the socket is readable again
    kReadNow,       // read again once the event loop had its turn
    kReadLater,     // read again after Decision::pause
  };
  struct Decision {
    Next next;
    std::chrono::microseconds pause;  // kReadLater only
  };

  // capacity: datagrams the socket's receive queue holds, at most one batch.
  explicit ReadPacer(unsigned capacity);

  // After a read at now that took datagrams carrying frames (0: none was
  // waiting). Frames tell whether the bus is busy, datagrams how fast the
  // queue fills: a datagram of the emulated bus may carry several frames.
  Decision AfterRead(Clock::time_point now, unsigned datagrams, unsigned frames);

 private:
  unsigned capacity_;
  bool have_last_read_ = false;
  Clock::time_point last_read_;
};

}  // namespace canio
}  // namespace platform
