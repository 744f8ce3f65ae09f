/*
 * Replaces rename() and fsync() for the whole test program; each armed fault is consumed by the
 * next matching call through an atomic exchange, and later calls reach the C library again.
 */
#include "FaultInjection.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>

namespace {

std::atomic<bool> kill_on_rename{false};
std::atomic<int> fsync_errno{0};
std::atomic<bool> fsync_throws{false};
std::atomic<int> rename_calls{0};

template <typename Fn>
Fn Next(const char* name) {
  // RTLD_NEXT skips the definitions in this program; a plain lookup could find the wrapper itself
  // and recurse.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace fault {

void KillOnNextRename() { kill_on_rename = true; }
void FailNextFsync(int errno_value) { fsync_errno = errno_value; }
void ThrowOnNextFsync() { fsync_throws = true; }
int RenameCalls() { return rename_calls; }

}  // namespace fault

extern "C" int rename(const char* from, const char* to) noexcept {
  ++rename_calls;
  if (kill_on_rename.exchange(false)) {
    std::raise(SIGKILL);
  }
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

// Not noexcept, unlike rename() above: the throw has to leave this function instead of ending in
// std::terminate.
extern "C" int fsync(int fd) {
  if (fsync_throws.exchange(false)) {
    throw 42;
  }
  const int injected = fsync_errno.exchange(0);
  if (injected != 0) {
    errno = injected;
    return -1;
  }
  static const auto real = Next<int (*)(int)>("fsync");
  return real(fd);
}
