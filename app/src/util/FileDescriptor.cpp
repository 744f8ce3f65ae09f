#include "util/FileDescriptor.h"

#include <errno.h>
#include <unistd.h>

namespace util {

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // Not retried on EINTR: Linux has released the descriptor by then, and a second
    // close could hit one that another thread has just been given.
    (void)::close(fd_);
  }
  fd_ = fd;
}

bool WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (written == 0) {
      // Only a full device answers a non-empty write with nothing; retrying would spin.
      errno = ENOSPC;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace util
