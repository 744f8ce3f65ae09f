#pragma once
// What the CAN ports share: the receive-side filter (error frames, standard
// frames, extended frames) with its logging, and the formatting of frames in
// log lines. Internal to libostrel_platform's CAN ports.

#include <linux/can.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <log4cpp/Category.hh>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ICanBusIO.h"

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

// The read handler's work on one complete frame: logs it, drops error frames
// (logged as errors) and standard frames, and hands extended frames to the
// callbacks in registration order with bits 29-31 cleared. Returns false when
// the frame leaves the port failed (an error frame, a throwing callback); true
// leaves the status as it was.
bool HandleReceivedFrame(log4cpp::Category& log, const struct can_frame& frame, std::mutex& callback_mutex,
                         const std::vector<ICanBusIO::ReadCallback>& callbacks);

// Appends a read callback under the callbacks' mutex; logs and returns false
// when that fails (out of memory).
bool AddReadCallback(log4cpp::Category& log, ICanBusIO::ReadCallback callback, std::mutex& callback_mutex,
                     std::vector<ICanBusIO::ReadCallback>* callbacks);

// The kernel frame for an outgoing message: identifier word unchanged, the
// first length bytes copied, the rest zero. length must be 8 or less.
struct can_frame BuildFrame(const ICanBusIO::CanMessageRaw& message);

// Logs the debug line of an outgoing frame ("Sending frame with id=0x...").
void LogOutgoingFrame(log4cpp::Category& log, const ICanBusIO::CanMessageRaw& message);

// The datagrams waiting on a socket, read with one system call (recvmmsg) instead
// of one each: at the field bus's full rate the calls, not the frames, were most
// of the receive path's cost. Both the CAN_RAW socket and the emulated bus's
// datagram socket keep frame boundaries, one frame per datagram.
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

 private:
  const std::size_t datagram_bytes_;
  std::vector<uint8_t> buffers_;
  std::vector<struct iovec> vectors_;
  std::vector<struct mmsghdr> headers_;
};

}  // namespace canio
}  // namespace platform
