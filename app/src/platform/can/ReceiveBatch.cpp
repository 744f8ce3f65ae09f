/*
 * Lays out one buffer slot per datagram at construction, then reuses the slots for each
 * non-blocking batch read.
 */
#include "platform/can/ReceiveBatch.h"

#include <errno.h>

#include <cstring>

namespace platform {
namespace canio {

ReceiveBatch::ReceiveBatch(std::size_t datagram_bytes)
    : datagram_bytes_(datagram_bytes),
      buffers_(kDatagrams * datagram_bytes, 0),
      vectors_(kDatagrams),
      headers_(kDatagrams) {
  for (unsigned i = 0; i < kDatagrams; ++i) {
    // The vectors are never resized, so these pointers stay valid; with 16-byte slots, datagram 2
    // starts at byte 32.
    vectors_[i].iov_base = &buffers_[i * datagram_bytes_];
    vectors_[i].iov_len = datagram_bytes_;
    std::memset(&headers_[i], 0, sizeof(headers_[i]));
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

int ReceiveBatch::Receive(int fd) {
  for (;;) {
    // The kernel sets msg_len and msg_flags for each datagram it delivers; the next call
    // overwrites this batch.
    const int count = ::recvmmsg(fd, headers_.data(), kDatagrams, MSG_DONTWAIT, nullptr);
    if (count >= 0) {
      return count;
    }
    if (errno == EINTR) {
      continue;  // the socket may hold frames that no new readiness will announce
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    return -1;
  }
}

}  // namespace canio
}  // namespace platform
