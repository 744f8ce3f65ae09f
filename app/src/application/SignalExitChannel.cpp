#include "application/SignalExitChannel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// Lock-free atomics are the only shared state a signal handler may read.
static_assert(ATOMIC_INT_LOCK_FREE == 2 && ATOMIC_BOOL_LOCK_FREE == 2,
              "signal handlers need lock-free atomics");

// The pipe is never closed: a handler that loaded the descriptor must never write
// into a number that has been reused for another file.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_accepting{false};

}  // namespace

bool SignalExitChannel::Open() {
  if (g_read_fd.load() >= 0) {
    return true;
  }
  int fds[2];
  // Non-blocking on both ends: a handler never waits, and draining stops when empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  g_read_fd.store(fds[0]);
  g_write_fd.store(fds[1]);
  return true;
}

void SignalExitChannel::SetAccepting(bool accepting) {
  if (accepting) {
    const int fd = g_read_fd.load();
    if (fd >= 0) {
      char stale[64];
      while (::read(fd, stale, sizeof stale) > 0) {
      }
    }
  }
  g_accepting.store(accepting);
}

bool SignalExitChannel::Post(generic::ExitStatus status) noexcept {
  const int fd = g_write_fd.load();
  if (fd < 0 || !g_accepting.load()) {
    return false;
  }
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(status);
  ssize_t written;
  do {
    written = ::write(fd, &byte, 1);
  } while (written < 0 && errno == EINTR);
  errno = saved_errno;
  return written == 1;
}

int SignalExitChannel::ReadDescriptor() noexcept { return g_read_fd.load(); }
