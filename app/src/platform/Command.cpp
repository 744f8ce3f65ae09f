#include "platform/Command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include "util/FileDescriptor.h"

extern char** environ;

namespace platform {
namespace command {

namespace {

// Enough for every message ifup, ip or hwclock gives; a command that writes more is
// still read to its end, so that it never blocks on a full pipe.
constexpr std::size_t kMaxOutput = 64 * 1024;
// How long collecting waits for output before it looks whether the command has ended
// while something it started still holds the streams open.
constexpr int kExitCheckMs = 100;

// Starts the command; 0 with its pid, or the status to report when it could not start.
int Spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions, pid_t& pid) {
  pid = -1;
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  // The child starts with a clean signal state, whatever the calling thread
  // has blocked or the server has chosen to ignore.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    return -1;
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const int spawn_error = posix_spawnp(&pid, args[0], actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) {
    pid = -1;
    // Report what a shell would have reported for the same command line.
    if (spawn_error == ENOENT || spawn_error == ENOTDIR) {
      return 127 << 8;
    }
    if (spawn_error == EACCES || spawn_error == ENOEXEC || spawn_error == EPERM) {
      return 126 << 8;
    }
    return -1;
  }
  return 0;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// Reads the command's streams until every writer has closed them, or until the
// command has ended and nothing more is waiting; returns its wait status.
int Collect(int fd, pid_t pid, std::string& output) {
  int status = 0;
  bool ended = false;
  char buffer[4096];
  for (;;) {
    struct pollfd ready_fd = {fd, POLLIN, 0};
    const int ready = ::poll(&ready_fd, 1, ended ? 0 : kExitCheckMs);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready > 0) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count == 0) {
        break;  // every writer has closed
      }
      if (count > 0) {
        const std::size_t room = output.size() < kMaxOutput ? kMaxOutput - output.size() : 0;
        output.append(buffer, std::min(static_cast<std::size_t>(count), room));
        if (ended && room == 0) {
          break;  // what a holder of the streams writes after the command could go on forever
        }
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      break;
    }
    if (ready == 0 && ended) {
      break;
    }
    if (!ended) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        ended = true;  // one more round for what is still in the pipe
      } else if (done < 0 && errno != EINTR) {
        return -1;
      }
    }
  }
  return ended ? status : Wait(pid);
}

}  // namespace

int Run(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  const int failure = Spawn(argv, nullptr, pid);
  return pid < 0 ? failure : Wait(pid);
}

int Run(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  util::UniqueFd read_end(fds[0]);
  util::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return -1;
  }
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDERR_FILENO);
  pid_t pid = -1;
  const int failure = Spawn(argv, &actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child's copies are left: end of file comes when it (and whatever it
  // started) has closed them.
  write_end.Reset();
  return pid < 0 ? failure : Collect(read_end.Get(), pid, output);
}

}  // namespace command
}  // namespace platform
