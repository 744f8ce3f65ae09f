#pragma once
// Drives an io_service on the test's own thread until a condition holds.

#include <dirent.h>

#include <boost/asio/io_service.hpp>
#include <chrono>
#include <functional>
#include <thread>

// Runs the handlers of io until done() holds; false when it did not within
// timeout (a hang guard only: tests pass long before it).
inline bool RunUntil(boost::asio::io_service& io, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    if (io.run_for(std::chrono::milliseconds(5)) == 0 && io.stopped()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nothing pending: do not spin
    }
  }
  return true;
}

// Runs whatever is ready now (and what that makes ready) for a short while:
// used where a test shows that nothing arrives.
inline void RunFor(boost::asio::io_service& io, std::chrono::milliseconds how_long) {
  io.restart();
  io.run_for(how_long);
}

// The process's open descriptors, to show that a port closed what it opened.
inline int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}
