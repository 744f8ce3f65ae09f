#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {
namespace canio {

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

}  // namespace canio
}  // namespace platform
