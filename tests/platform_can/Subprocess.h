/*
 * Runs a command with posix_spawnp and hands its output and exit status to a test. The constructor
 * connects two pipes and an empty standard input; ReadLine moves bytes from a pipe into that
 * stream's buffer and cuts lines from it, and ReadAll is built on ReadLine. Wait polls for the end
 * and collects the status once, then clears the pid so that Signal and the destructor leave it
 * alone. Nothing is read during Wait, so a child that fills a pipe stalls until its output is
 * read.
 */
#pragma once
// A child process started from an argument vector (no shell), with its
// standard output and error read line by line. Killed and reaped when the
// object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class Subprocess {
 public:
  enum Stream { OUT = 0, ERR = 1 };

  explicit Subprocess(const std::vector<std::string>& argv) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of the child; it gets only the dup2 copies. A
    // write end left open elsewhere would keep the reader from seeing end of stream.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    fd_[OUT] = out[0];
    fd_[ERR] = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Subprocess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_[OUT]);
    ::close(fd_[ERR]);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line (without the newline); false at end of stream or when none
  // came within timeout.
  bool ReadLine(Stream stream, std::string* line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string& pending = pending_[stream];
    for (;;) {
      const auto newline = pending.find('\n');
      if (newline != std::string::npos) {
        *line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      struct pollfd pfd = {fd_[stream], POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides.
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_[stream], buffer, sizeof(buffer));
      // An unterminated last line stays in pending_, where ReadAll picks it up.
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Everything the stream still delivers until it ends (or timeout).
  std::string ReadAll(Stream stream, std::chrono::milliseconds timeout) {
    // The timeout applies to each line anew, so a child that keeps printing can hold this much
    // longer.
    std::string all;
    std::string line;
    while (ReadLine(stream, &line, timeout)) all += line + "\n";
    return all + pending_[stream];
  }

  // Exit status, or -1 when the process did not end within timeout.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Once reaped, the pid may be reused by another process, so it must not be signalled
        // again. A second Wait returns -1.
        pid_ = -1;
        // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  int fd_[2] = {-1, -1};
  std::string pending_[2];
};
