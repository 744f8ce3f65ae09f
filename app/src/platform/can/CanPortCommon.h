#pragma once
// What the CAN ports share: the receive-side filter (error frames, standard
// frames, extended frames) with its logging, and the formatting of frames in
// log lines. Internal to libostrel_platform's CAN ports.

#include <linux/can.h>
#include <sys/socket.h>

#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <log4cpp/Category.hh>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/can/ICanBusIO.h"

// Builds a log line only when its priority is enabled: the receive path runs
// once per CAN frame, so a disabled line must cost no more than the check.
#define OSTREL_CANIO_LOG(category, priority, stream_expression)           \
  do {                                                                    \
    if ((category).isPriorityEnabled(priority)) {                         \
      std::ostringstream ostrel_canio_line;                               \
      ostrel_canio_line << stream_expression;                             \
      (category).log((priority), ostrel_canio_line.str());                \
    }                                                                     \
  } while (0)

namespace platform {
namespace canio {

// Writes a 32-bit value as 8 lower-case hex digits, zero padded, leaving the
// stream's formatting as it was.
struct Hex8 {
  uint32_t value;
};
std::ostream& operator<<(std::ostream& os, Hex8 hex);

// Text form of the error classes set in an error frame's identifier word:
// "CAN_ERR_CRTL | CAN_ERR_BUSOFF | " for 0x044; empty when none is set.
std::string CanErrorText(uint32_t error_id);

// A port's read callbacks, in registration order. Registering and clearing may
// come from any thread; the read handler delivers a read's frames under the
// same mutex (FrameDelivery), so a callback is never dropped while it runs. A
// callback must therefore not register or clear callbacks of its own port.
class ReadCallbacks {
 public:
  // Appends; logs and returns false when that fails (out of memory).
  bool Add(log4cpp::Category& log, ICanBusIO::ReadCallback callback);
  // Drops every callback; logs and returns false when that fails.
  bool Clear(log4cpp::Category& log);

 private:
  friend class FrameDelivery;
  std::mutex mutex_;
  std::vector<ICanBusIO::ReadCallback> callbacks_;  // mutex_
};

// The read handler's work on the complete frames of one read: logs each, drops
// error frames (logged as errors) and standard frames, and hands extended frames to
// the callbacks in registration order with bits 29-31 cleared. The callbacks' mutex
// is taken, and the log asked whether it writes frames, once per read rather than
// once per frame: a busy bus brings reads of dozens of frames.
// Lives on the read handler's stack, for the frames of that read.
class FrameDelivery {
 public:
  FrameDelivery(log4cpp::Category& log, ReadCallbacks& callbacks);
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

  // bytes_read is what the socket gave for the frame (logged). Returns false when
  // the frame leaves the port failed (an error frame, a throwing callback); true
  // leaves the status as it was.
  bool Deliver(const struct can_frame& frame, std::size_t bytes_read);

 private:
  log4cpp::Category& log_;
  std::lock_guard<std::mutex> lock_;
  const std::vector<ICanBusIO::ReadCallback>& callbacks_;
  const bool log_frames_;
};

// The kernel frame for an outgoing message, written to *frame and logged as
// both ports log a send ("AsyncWrite: Sending raw frame: ..." and its debug
// line): identifier word unchanged, the first length bytes copied, the rest
// zero. A length over 8 is logged as invalid and gives false.
bool OutgoingFrame(log4cpp::Category& log, const ICanBusIO::CanMessageRaw& message, struct can_frame* frame);

// The datagrams waiting on a socket, read with one system call (recvmmsg) instead
// of one each: at the field bus's full rate the calls, not the frames, were most
// of the receive path's cost. Both the CAN_RAW socket and the emulated bus's
// datagram socket keep datagram boundaries: one frame per datagram on CAN_RAW,
// one or more on the emulated bus.
//
// Threads: one reader at a time (the ports hold their read mutex).
class ReceiveBatch {
 public:
  static constexpr unsigned kDatagrams = 64;

  // Each datagram gets datagram_bytes of room; a longer one is cut to that.
  explicit ReceiveBatch(std::size_t datagram_bytes);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Takes what is waiting, without blocking: the number of datagrams (0 when
  // none waits), or -1 with errno set.
  int Receive(int fd);
  const uint8_t* Data(unsigned index) const { return &buffers_[index * datagram_bytes_]; }
  std::size_t Length(unsigned index) const { return headers_[index].msg_len; }
  // The datagram was longer than its room and Data holds only its start.
  bool Truncated(unsigned index) const { return (headers_[index].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

 private:
  const std::size_t datagram_bytes_;
  std::vector<uint8_t> buffers_;
  std::vector<struct iovec> vectors_;
  std::vector<struct mmsghdr> headers_;
};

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

// A port's read handler for its current socket. It holds the port weakly: a
// pending wait must not keep a dropped port alive, and the cancelled wait then
// finds it gone. The generation (the port's count of opens) lets the handler
// tell a read of an earlier socket.
template <typename Port>
auto ReadHandlerFor(std::weak_ptr<Port> port, uint64_t generation,
                    void (Port::*on_readable)(uint64_t, boost::system::error_code)) {
  return [port, generation, on_readable](const boost::system::error_code& error) {
    if (auto self = port.lock()) {
      ((*self).*on_readable)(generation, error);
    }
  };
}

// Takes a port's descriptor out of the event loop and puts it back, for the
// two kinds of asio handle the ports read with.
inline int DetachFromLoop(boost::asio::local::datagram_protocol::socket& socket,
                          boost::system::error_code& error) {
  return socket.release(error);
}
inline int DetachFromLoop(boost::asio::posix::stream_descriptor& stream, boost::system::error_code& error) {
  error = {};
  return stream.release();
}
inline void AttachToLoop(boost::asio::local::datagram_protocol::socket& socket, int fd,
                         boost::system::error_code& error) {
  socket.assign(boost::asio::local::datagram_protocol(), fd, error);
}
inline void AttachToLoop(boost::asio::posix::stream_descriptor& stream, int fd, boost::system::error_code& error) {
  stream.assign(fd, error);
}

// Carries out a ReadPacer's decisions on a port's asio handle. While reads are
// paced the descriptor is out of the event loop (the handle holds none, the
// port closes it itself): a registered descriptor would wake the loop for
// every frame, waited for or not.
//
// Threads: the port's state mutex guards it (Open, Close and the read handler).
template <typename Handle>
class PacedReads {
 public:
  explicit PacedReads(boost::asio::io_context& io) : timer_(io), pacer_(1) {}

  // For a socket opened anew whose receive queue holds capacity datagrams.
  void Start(unsigned capacity) {
    pacer_ = ReadPacer(capacity);
    detached_ = false;
  }
  // For a socket being closed. True when the descriptor is out of the event
  // loop, so that the port has to close it itself.
  bool Stop() {
    timer_.cancel();
    const bool detached = detached_;
    detached_ = false;
    return detached;
  }

  // Waits until handle is readable, then calls read(error).
  template <typename Read>
  void WaitReadable(Handle& handle, Read read) {
    handle.async_wait(Handle::wait_read, std::move(read));
  }

  // After a read that took datagrams carrying frames from fd; read(error)
  // reads again. Returns false when the descriptor could not be put back into
  // the event loop (reads then go on by timer).
  template <typename Read>
  bool AfterRead(unsigned datagrams, unsigned frames, Handle& handle, int fd, Read read) {
    ReadPacer::Decision decision = pacer_.AfterRead(ReadPacer::Clock::now(), datagrams, frames);
    bool attached = true;
    if (decision.next == ReadPacer::Next::kReadLater && !detached_) {
      boost::system::error_code error;
      DetachFromLoop(handle, error);
      detached_ = !error;
      if (error) {
        decision.next = ReadPacer::Next::kWaitReadable;
      }
    } else if (decision.next == ReadPacer::Next::kWaitReadable && detached_) {
      boost::system::error_code error;
      AttachToLoop(handle, fd, error);
      if (error) {
        attached = false;
        decision = {ReadPacer::Next::kReadLater, ReadPacer::kMaxPause};
      } else {
        detached_ = false;
      }
    }
    switch (decision.next) {
      case ReadPacer::Next::kWaitReadable:
        WaitReadable(handle, std::move(read));
        break;
      case ReadPacer::Next::kReadNow:
        boost::asio::post(timer_.get_executor(), [read] { read(boost::system::error_code()); });
        break;
      case ReadPacer::Next::kReadLater:
        // Cancelled means closed: no read, and no error to report.
        timer_.expires_after(decision.pause);
        timer_.async_wait([read](const boost::system::error_code& error) {
          if (!error) {
            read(error);
          }
        });
        break;
    }
    return attached;
  }

 private:
  boost::asio::steady_timer timer_;
  ReadPacer pacer_;
  bool detached_ = false;
};

}  // namespace canio
}  // namespace platform
