#include "application/SignalExitChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "util/FileDescriptor.h"

namespace {

// Lock-free atomics are the only shared state a signal handler may touch.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "signal handlers need lock-free atomics");

constexpr int kNoRequest = -1;

// The pipe is never closed: a handler that loaded the descriptor must never write
// into a number that has been reused for another file. Its bytes only wake the
// reader; the request itself is g_request, so bytes that nobody read do no harm.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
// Written by signal handlers on any thread; taken by the main thread.
std::atomic<int> g_request{kNoRequest};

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

void SignalExitChannel::Post(generic::ExitStatus status) noexcept {
  g_request.store(static_cast<int>(status));
  const int fd = g_write_fd.load();
  if (fd < 0) {
    return;
  }
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(status);
  (void)util::WriteAll(fd, &byte, 1);
  errno = saved_errno;
}

bool SignalExitChannel::TakeRequest(generic::ExitStatus& status) noexcept {
  const int request = g_request.exchange(kNoRequest);
  if (request == kNoRequest) {
    return false;
  }
  status = static_cast<generic::ExitStatus>(request);
  return true;
}

bool SignalExitChannel::WaitForRequest(std::chrono::milliseconds timeout) noexcept {
  if (g_request.load() != kNoRequest) {
    return true;
  }
  const int fd = g_read_fd.load();
  if (fd < 0) {
    std::this_thread::sleep_for(timeout);
    return g_request.load() != kNoRequest;
  }
  // A request posted after the check above leaves a byte in the pipe, so poll
  // returns at once; bytes of earlier requests wake it too and are drained here.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return g_request.load() != kNoRequest;
    }
    pollfd watch{fd, POLLIN, 0};
    (void)::poll(&watch, 1, static_cast<int>(left.count()));
    char drained[64];
    while (::read(fd, drained, sizeof drained) > 0) {
    }
    if (g_request.load() != kNoRequest) {
      return true;
    }
  }
}

int SignalExitChannel::ReadDescriptor() noexcept { return g_read_fd.load(); }
