// Entry point of ostrelserver: signal handlers, then the restart loop.

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "application/Application.h"
#include "application/RestartLoop.h"
#include "application/SignalExitChannel.h"
#include "util/BoxCounters.h"
#include "util/FileDescriptor.h"

// The application of the current run. Owned and replaced by the main thread only;
// signal handlers reach the application through SignalExitChannel instead.
std::shared_ptr<Application> g_app;

void print_backtrace();

namespace {

// Handlers may interrupt malloc, stdio or a lock holder, so they format into a
// stack buffer and use write(2) only.
class SignalText {
 public:
  void Append(const char* text) noexcept {
    while (*text != '\0' && length_ < sizeof buffer_) {
      buffer_[length_++] = *text++;
    }
  }
  void Append(int number) noexcept {
    char digits[16];
    std::size_t count = 0;
    unsigned value = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < sizeof digits);
    if (number < 0) Append("-");
    while (count > 0 && length_ < sizeof buffer_) {
      buffer_[length_++] = digits[--count];
    }
  }
  void WriteToStderr() const noexcept { (void)util::WriteAll(STDERR_FILENO, buffer_, length_); }


 private:
  char buffer_[128];
  std::size_t length_ = 0;
};

void WriteSignalMessage(int signum, const char* suffix) noexcept {
  SignalText text;
  text.Append("Signal ");
  text.Append(signum);
  text.Append(" received.");
  text.Append(suffix);
  text.Append("\n");
  text.WriteToStderr();
}

}  // namespace

void on_sig_msg(int signum) {
  const int saved_errno = errno;
  WriteSignalMessage(signum, "");
  errno = saved_errno;
}

void on_sig_term_ok(int signum) {
  const int saved_errno = errno;
  WriteSignalMessage(signum, " Requesting exit.");
  // Recorded for the process: a run that is not in its event loop yet, or the pause
  // between two runs, ends the restart loop with it as well.
  SignalExitChannel::Post(generic::GOOD);
  errno = saved_errno;
}

void on_sig_term_crash(int signum) {
  WriteSignalMessage(signum, " Exiting with backtrace.");
  print_backtrace();
  ::_exit(generic::ERROR_RUN);
}

void print_backtrace() {
  static const char kHeader[] = "Backtrace:\n";
  (void)util::WriteAll(STDERR_FILENO, kHeader, sizeof kHeader - 1);
  void* frames[50];
  const int count = ::backtrace(frames, 50);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  (void)util::WriteAll(STDERR_FILENO, "\n", 1);
  std::fflush(nullptr);
}

namespace {

struct SignalHandlerEntry {
  int signum;
  void (*handler)(int);
};

// Installation order as listed. SIGKILL and SIGSTOP are refused by the system.
const SignalHandlerEntry kSignalHandlers[] = {
    {SIGHUP, on_sig_msg},        {SIGINT, on_sig_term_ok},    {SIGQUIT, on_sig_term_ok},
    {SIGILL, on_sig_msg},        {SIGABRT, on_sig_term_ok},   {SIGFPE, on_sig_msg},
    {SIGKILL, on_sig_term_ok},   {SIGSEGV, on_sig_term_crash}, {SIGPIPE, on_sig_msg},
    {SIGALRM, on_sig_msg},       {SIGTERM, on_sig_term_ok},   {SIGUSR1, on_sig_msg},
    {SIGUSR2, on_sig_msg},       {SIGCHLD, on_sig_msg},       {SIGCONT, on_sig_msg},
    {SIGSTOP, on_sig_msg},       {SIGTSTP, on_sig_msg},       {SIGTTIN, on_sig_msg},
    {SIGTTOU, on_sig_msg},
};

void InstallSignalHandlers() {
  // The first backtrace() loads the unwinder, which allocates; do it here rather
  // than inside the crash handler.
  void* frame[1];
  ::backtrace(frame, 1);

  if (!SignalExitChannel::Open()) {
    std::cerr << "main: Cannot create the signal exit channel: " << std::strerror(errno)
              << "; termination signals will stop the server only between runs." << std::endl;
  }
  for (const auto& entry : kSignalHandlers) {
    std::signal(entry.signum, entry.handler);
  }
}

// glibc gives a 64-bit process up to eight heaps per core (the 32-bit box two), and
// every heap keeps what its threads freed. With 128 web-server workers, each heap
// that served a large answer (the device list, an error list) stayed about a
// megabyte larger: 16 heaps held more than all devices and error lists together.
// No more threads than cores run at once, so one heap per core is enough. Set before
// any thread starts.
void LimitHeapsToCores() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  ::mallopt(M_ARENA_MAX, cores > 0 ? static_cast<int>(cores) : 1);
}

// Under systemd both streams are a pipe to the journal, and the C library then buffers
// standard output in blocks of BUFSIZ (std::cout, which the console appender writes
// to, goes through it): log lines reached the journal late and in bursts. Line
// buffering hands each line over once it is complete, in one write. A terminal keeps
// the library's own choice. Must come before anything is written to either stream.
void LineBufferConsoleStreams() {
  for (FILE* stream : {stdout, stderr}) {
    if (::isatty(::fileno(stream)) == 0) {
      std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    }
  }
}

// Blocks of 64 KiB and more (an error list of 4,096 entries is a 230 kB answer; a
// file may hold that many) get pages of their own, which go back to the system when
// freed. glibc's default raises that threshold to the largest block freed so far,
// and the trim threshold to twice that: after the first large answer, such answers
// came from the workers' heaps, and every heap kept up to half a megabyte of them.
// Reading every device's list of 4,096 entries (127 devices, from four clients,
// plain and gzip) took the server from 20.2 to 29.6 MiB, 25.5 MiB with this. Fixed
// at 64 KiB, the browser's poll (64 kB with 127 x 4 loops) stays below it and costs
// no page faults per answer; the trim threshold stays at its 128 KiB default.
void GiveLargeBlocksBack() { ::mallopt(M_MMAP_THRESHOLD, 64 * 1024); }

}  // namespace

int main(int argc, char* argv[]) {
  LineBufferConsoleStreams();
  LimitHeapsToCores();
  GiveLargeBlocksBack();
  InstallSignalHandlers();
  util::Counters();  // the process's start time for the metrics
  return RunRestartLoop(argc, argv, g_app);
}
