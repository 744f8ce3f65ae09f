#pragma once
// Owning a file descriptor and writing all of a buffer to one: the pieces every
// hand-written descriptor path needs, so that no error path leaks a descriptor and
// no interrupted or short write loses bytes.

#include <cstddef>

namespace util {

// The one owner of a descriptor: closes it when destroyed or replaced. Move-only.
// A close error is not reported from here; a writer that must know whether its data
// reached the file closes the released descriptor itself.
// Threads: like an int, one thread at a time.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes fd, which may be -1 (a failed open) and is then not valid.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Hands the descriptor to the caller, who closes it; this one is left empty.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes fd.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all size bytes, going on after short writes and after EINTR. False when a
// write fails: errno then says why (ENOSPC for a write that wrote nothing), and an
// unknown part of the data may have gone out. Async-signal-safe, so signal handlers
// may report through it.
bool WriteAll(int fd, const void* data, std::size_t size) noexcept;

}  // namespace util
