/*
 * Checks on real descriptors that util::UniqueFd closes what it owns when it gives up ownership by
 * any means but a release or a move, and that util::WriteAll either delivers a whole buffer or
 * fails with errno set. Pipes supply fresh descriptors, and IsOpen asks the kernel afterwards
 * whether a number is still in use. Table-driven tests run one lambda per case and name it through
 * SCOPED_TRACE.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "util/FileDescriptor.h"

using util::UniqueFd;

namespace {

// F_GETFD only reads the descriptor flags, so asking changes nothing. Just EBADF counts as closed;
// a failed call also leaves that value in errno.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

}  // namespace

TEST(UniqueFd, ClosesItsDescriptorWhenDestroyedResetOrAssignedOver) {
  struct Case {
    const char* name;
    std::function<void(int fd)> give_up;
    bool closed;
  };
  const Case cases[] = {
      {"destroyed", [](int fd) { UniqueFd owner(fd); }, true},
      {"reset", [](int fd) { UniqueFd owner(fd); owner.Reset(); EXPECT_FALSE(owner); }, true},
      {"move-assigned over",
       [](int fd) {
         UniqueFd owner(fd);
         owner = UniqueFd();
         EXPECT_FALSE(owner.Valid());
       },
       true},
      {"released", [](int fd) { UniqueFd owner(fd); EXPECT_EQ(owner.Release(), fd); EXPECT_FALSE(owner); }, false},
      {"moved away and released",
       [](int fd) {
         UniqueFd owner(fd);
         UniqueFd next(std::move(owner));
         EXPECT_FALSE(owner.Valid());
         EXPECT_EQ(next.Release(), fd);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    // Takes the number away from the pipe, so that the case's own UniqueFd is its sole owner and
    // the pipe's destructor does not close it again.
    const int fd = pipe.read_end.Release();
    c.give_up(fd);
    EXPECT_EQ(!IsOpen(fd), c.closed);
    if (!c.closed) {
      ::close(fd);
    }
  }
}

TEST(UniqueFd, MoveAssignmentClosesTheOldDescriptorAndKeepsTheNewOne) {
  Pipe pipe;
  const int old_fd = pipe.read_end.Get();
  const int new_fd = pipe.write_end.Get();
  pipe.read_end = std::move(pipe.write_end);
  EXPECT_FALSE(IsOpen(old_fd));
  EXPECT_TRUE(IsOpen(new_fd));
  EXPECT_EQ(pipe.read_end.Get(), new_fd);
  EXPECT_FALSE(pipe.write_end);
}

TEST(WriteAll, DeliversMoreThanThePipeHoldsToAConcurrentReader) {
  Pipe pipe;
  const int capacity = ::fcntl(pipe.write_end.Get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // More than four times the capacity, so the data cannot fit without the reader draining the
  // pipe: 65536 gives 262267 bytes.
  std::string sent(static_cast<std::size_t>(capacity) * 4 + 123, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The pattern repeats every 251 bytes, out of step with the 4096-byte chunks, so a lost or
    // swapped chunk shows up.
    sent[i] = static_cast<char>(i * 7 % 251);
  }
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(pipe.read_end.Get(), chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });
  const bool written = util::WriteAll(pipe.write_end.Get(), sent.data(), sent.size());
  pipe.write_end.Reset();  // end of data for the reader
  // Joining before the write end is closed would hang, as read returns 0 only then. After the
  // join, received can be read without a lock.
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(WriteAll, ReportsWhyAWriteFailedInErrno) {
  struct Case {
    const char* name;
    std::function<int()> open;
    int error;
  };
  const Case cases[] = {
      {"closed descriptor",
       [] {
         const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         ::close(fd);
         return fd;
       },
       EBADF},
      {"descriptor open for reading", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, EBADF},
      {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open();
    // Owns the descriptor only if it is open; the already closed number must not be closed a
    // second time.
    const UniqueFd owner(IsOpen(fd) ? fd : -1);
    // IsOpen may just have left EBADF behind, which would let the first case pass without WriteAll
    // setting anything.
    errno = 0;
    EXPECT_FALSE(util::WriteAll(fd, "x", 1));
    EXPECT_EQ(errno, c.error);
  }
}
