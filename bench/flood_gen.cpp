// ostrel-bench-flood: quick-info responses at a fixed rate onto the emulated CAN
// bus, counting every frame a receiver could not take.
//
// It speaks the emulated bus's datagram format (16-byte struct can_frames back to
// back, up to 64 in one datagram) to the nodes of the bus directory whose socket names start with the
// given prefix (the server's sockets start with its process id and "-"), and keeps
// the bus's rule for a full receive queue: wait up to --wait-ms for room, then the
// frame is lost, and while that node stays full later frames are lost without
// waiting. Unlike a bus node it counts those losses, which is why the benchmark
// floods with it rather than with the simulator's flood command.
//
// The frames are quick-info responses of devices 1..126 and 0 (the simulator's
// addresses), every loop in turn, with changing values: the server's whole receive
// path down to the control-loop caches. Sending is paced in 1 ms steps; the frames
// due in one step go out together, as a bus node sends what it has waiting, and a
// run that cannot keep up reports the rate it reached.
//
// With --sink NAME it is the other end instead: a node that only receives and
// counts, the fastest reader the bus can have. Flooding it under the same load
// tells which losses the machine causes (a reader not scheduled for 50 ms) and
// which the server does.
//
// Single-threaded. Prints key=value lines.

#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchFrames.h"
#include "BenchOptions.h"
#include "simulator/DeviceWire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string bus_dir;
  std::string prefix;
  double rate = 7600;
  double seconds = 10;
  unsigned devices = 127;
  unsigned loops = 4;
  int wait_ms = 50;
  std::string sink;  // receive as node NAME instead of sending
};

[[noreturn]] void Usage(const std::string& error) {
  std::fprintf(stderr,
               "ostrel-bench-flood: %s\n"
               "Usage: ostrel-bench-flood --bus-dir DIR [--prefix NAME-PREFIX] [--rate FRAMES_PER_S]\n"
               "                          [--seconds S] [--devices N] [--loops N] [--wait-ms MS]\n"
               "       ostrel-bench-flood --bus-dir DIR --sink NAME [--seconds S]\n",
               error.c_str());
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  const std::vector<bench::Option> options = {
      bench::TextOption("--bus-dir", &a.bus_dir),
      bench::TextOption("--prefix", &a.prefix),
      bench::NumberOption("--rate", &a.rate),
      bench::NumberOption("--seconds", &a.seconds),
      bench::NumberOption("--devices", &a.devices),
      bench::NumberOption("--loops", &a.loops),
      bench::NumberOption("--wait-ms", &a.wait_ms),
      bench::TextOption("--sink", &a.sink),
  };
  const std::string error = bench::ParseOptions(argc, argv, options);
  if (!error.empty()) Usage(error);
  if (a.bus_dir.empty()) Usage("--bus-dir is required");
  if (!(a.rate > 0) || !(a.seconds > 0) || a.devices < 1 || a.devices > 127 || a.loops < 1 || a.loops > 4 ||
      a.wait_ms < 0)
    Usage("out of range");
  return a;
}

struct Peer {
  std::string name;
  int fd = -1;
  bool stalled = false;
  uint64_t sent = 0, lost = 0, waited = 0;
  double longest_wait_ms = 0;
  std::vector<double> loss_bursts;  // seconds into the run at which losing started (first 50)
};

std::vector<Peer> FindPeers(const Args& a) {
  std::vector<Peer> peers;
  DIR* dir = ::opendir(a.bus_dir.c_str());
  if (!dir) throw std::runtime_error("cannot open bus directory " + a.bus_dir + ": " + std::strerror(errno));
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    if (name.compare(0, a.prefix.size(), a.prefix) != 0) continue;
    Peer p;
    p.name = name;
    peers.push_back(p);
  }
  ::closedir(dir);
  for (Peer& p : peers) {
    const std::string path = a.bus_dir + "/" + p.name;
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    p.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (p.fd < 0 || ::connect(p.fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0)
      throw std::runtime_error("cannot reach node " + path + ": " + std::strerror(errno));
  }
  return peers;
}

constexpr std::size_t kMaxFramesPerDatagram = 64;

// The bus's rule for one datagram of count frames to one node.
void SendTo(Peer& p, const struct can_frame* frames, std::size_t count, int wait_ms, Clock::time_point t0) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(wait_ms);
  const std::size_t bytes = count * sizeof(struct can_frame);
  bool counted_wait = false;
  for (;;) {
    const ssize_t n = ::send(p.fd, frames, bytes, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes)) {
      p.sent += count;
      p.stalled = false;
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!counted_wait) {
        ++p.waited;
        counted_wait = true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (!p.stalled && left > 0) {
        struct pollfd pfd = {p.fd, POLLOUT, 0};
        ::poll(&pfd, 1, static_cast<int>(left));
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (waited > p.longest_wait_ms) p.longest_wait_ms = waited;
        continue;
      }
      if (!p.stalled && p.loss_bursts.size() < 50)
        p.loss_bursts.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      p.stalled = true;
      p.lost += count;
      return;
    }
    throw std::runtime_error("send to " + p.name + " failed: " + std::strerror(n < 0 ? errno : EIO));
  }
}

// Receives for the given time as node <name>.sock and counts the frames.
int RunSink(const Args& a) {
  const std::string path = a.bus_dir + "/" + a.sink + ".sock";
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "ostrel-bench-flood: socket path too long: %s\n", path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    std::fprintf(stderr, "ostrel-bench-flood: cannot bind %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("listening=%s\n", path.c_str());
  std::fflush(stdout);
  uint64_t frames = 0;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(a.seconds));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    struct can_frame datagram[kMaxFramesPerDatagram];
    ssize_t n;
    while ((n = ::recv(fd, datagram, sizeof(datagram), MSG_DONTWAIT)) > 0) frames += n / sizeof(struct can_frame);
  }
  ::unlink(path.c_str());
  ::close(fd);
  std::printf("received=%llu\n", static_cast<unsigned long long>(frames));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  if (!args.sink.empty()) return RunSink(args);
  std::vector<Peer> peers;
  try {
    peers = FindPeers(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-bench-flood: %s\n", e.what());
    return 1;
  }
  if (peers.empty()) {
    std::fprintf(stderr, "ostrel-bench-flood: no node in %s whose name starts with '%s'\n", args.bus_dir.c_str(),
                 args.prefix.c_str());
    return 1;
  }

  std::vector<struct can_frame> sequence;
  for (unsigned r = 0; r < 16; ++r)
    for (unsigned d = 0; d < args.devices; ++d)
      for (unsigned l = 0; l < args.loops; ++l)
        sequence.push_back(bench::QuickInfoFrame(bench::AddressOf(d), l, static_cast<int16_t>(180 + r)));

  const uint64_t total = static_cast<uint64_t>(std::llround(args.rate * args.seconds));
  const Clock::time_point t0 = Clock::now();
  uint64_t generated = 0;
  size_t next = 0;
  Clock::time_point tick = t0;
  std::vector<struct can_frame> datagram;
  datagram.reserve(kMaxFramesPerDatagram);
  while (generated < total) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t due = std::min<uint64_t>(total, static_cast<uint64_t>(args.rate * elapsed) + 1);
    while (generated < due) {
      datagram.clear();
      for (; generated < due && datagram.size() < kMaxFramesPerDatagram; ++generated) {
        datagram.push_back(sequence[next]);
        if (++next == sequence.size()) next = 0;
      }
      for (Peer& p : peers) SendTo(p, datagram.data(), datagram.size(), args.wait_ms, t0);
    }
    // 1 ms steps; after a stall the next step starts from now, and the frames
    // owed meanwhile go out at once.
    tick = std::max(tick + std::chrono::milliseconds(1), Clock::now());
    std::this_thread::sleep_until(tick);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  uint64_t sent = 0, lost = 0, waited = 0;
  double longest = 0;
  std::string bursts;
  for (const Peer& p : peers) {
    for (double b : p.loss_bursts) bursts += (bursts.empty() ? "" : ",") + std::to_string(b).substr(0, 6);
    sent += p.sent;
    lost += p.lost;
    waited += p.waited;
    if (p.longest_wait_ms > longest) longest = p.longest_wait_ms;
    ::close(p.fd);
  }
  std::printf("nodes=%zu\n", peers.size());
  std::printf("frames=%llu\n", static_cast<unsigned long long>(generated));
  std::printf("delivered=%llu\nlost=%llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(lost));
  std::printf("waited_for_room=%llu\nlongest_wait_ms=%.1f\n", static_cast<unsigned long long>(waited), longest);
  std::printf("seconds=%.3f\nrate_reached=%.0f\n", elapsed, static_cast<double>(generated) / elapsed);
  std::printf("loss_bursts_at_s=%s\n", bursts.c_str());
  return 0;
}
