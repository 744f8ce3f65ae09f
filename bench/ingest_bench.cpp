// ostrel-bench-ingest: CAN receive path in one process, without a bus.
//
// Frames enter where the CAN port's read handler hands them on (the port's info
// line and its frame filter, then the bus service's callback), and go the whole
// way of the server: bus service -> device manager -> device -> control-loop
// cache. The devices are discovered from alive messages first, as on the bus,
// and saved once, so that they are CONNECTED as on a box in service.
//
// Everything runs on the calling thread, which plays the server's event loop:
// the frames are injected there and the loop's pending handlers (alive-timer
// restarts) are run every few hundred frames.
//
// Writes key=value lines to --out (default: standard error; the shipped logging
// configuration's console appender has standard output). Under valgrind --tool=callgrind --instr-atstart=no only
// the frame loop is counted, so instructions per frame = Ir / frames.

#include <linux/can.h>
#include <time.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// A machine without valgrind's header (a test build) still builds and runs the
// program, uninstrumented.
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <log4cpp/PropertyConfigurator.hh>
#include <malloc.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchOptions.h"
#include "CountedRegion.h"
#include "InProcessServer.h"
#include "application/LoopFaultWatch.h"
#include "domain/events/EventCenter.h"
#include "domain/events/EventSink.h"
#include "domain/devices/ControlLoop.h"

namespace {

using namespace bench;

struct Args {
  uint64_t frames = 500000;
  unsigned devices = 127;
  unsigned loops = 4;
  unsigned alive_every = 0;  // one alive message per device after this many quick infos; 0: none
  std::string logconf;
  std::string errlist_dir;
  std::string out;  // results file; empty: standard error (the console log has standard output)
  // With an event log and alarms in this directory, as the application sets them up.
  std::string events_dir;
  // Faults coming and going: each round one loop in this many sets its RTemp_Err flag, a
  // different one each round, and the one of the round before clears it; 0: none.
  unsigned fault_every = 0;
};

[[noreturn]] void Usage(const std::string& error) {
  std::fprintf(stderr,
               "ostrel-bench-ingest: %s\n"
               "Usage: ostrel-bench-ingest --logconf FILE --errlist-dir DIR [--frames N] [--devices N]\n"
               "                           [--loops N] [--alive-every N] [--out FILE]\n"
               "                           [--events-dir DIR [--fault-every N]]\n",
               error.c_str());
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  const std::vector<Option> options = {
      NumberOption("--frames", &a.frames),
      NumberOption("--devices", &a.devices),
      NumberOption("--loops", &a.loops),
      NumberOption("--alive-every", &a.alive_every),
      TextOption("--logconf", &a.logconf),
      TextOption("--errlist-dir", &a.errlist_dir),
      TextOption("--out", &a.out),
      TextOption("--events-dir", &a.events_dir),
      NumberOption("--fault-every", &a.fault_every),
  };
  const std::string error = ParseOptions(argc, argv, options);
  if (!error.empty()) Usage(error);
  if (a.logconf.empty() || a.errlist_dir.empty()) Usage("--logconf and --errlist-dir are required");
  if (a.devices < 1 || a.devices > 127 || a.loops < 1 || a.loops > 4 || a.frames == 0) Usage("out of range");
  return a;
}

// Bytes the allocator has handed out and not got back.
std::size_t HeapInUse() { return mallinfo2().uordblks; }

long RssKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  long kib = 0;
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  if (status != nullptr) std::fclose(status);
  return kib;
}

double ThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Kept out of line so that a profile shows the frame loop as one entry. Every
// device also announces itself every 5 seconds, as on the bus: without that a run
// longer than the alive timeout (30 s) would find its devices DISCONNECTED.
// Returns the number of frames injected (count plus the alive messages).
__attribute__((noinline)) uint64_t RunFrames(testsupport::FakeCanPort& port, boost::asio::io_service& io,
                                             const std::vector<struct can_frame>& sequence,
                                             const std::vector<struct can_frame>& alive, uint64_t count) {
  constexpr auto kAlivePeriod = std::chrono::seconds(5);
  auto next_alive = std::chrono::steady_clock::now() + kAlivePeriod;
  uint64_t injected = 0;
  size_t next = 0;
  for (uint64_t i = 0; i < count; ++i) {
    port.Inject(sequence[next]);
    if (++next == sequence.size()) next = 0;
    if ((i & 255u) == 255u) {
      io.poll();
      if (std::chrono::steady_clock::now() >= next_alive) {
        for (const auto& frame : alive) port.Inject(frame);
        injected += alive.size();
        next_alive += kAlivePeriod;
      }
    }
  }
  io.poll();
  return injected + count;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  try {
    log4cpp::PropertyConfigurator::configure(args.logconf);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-bench-ingest: logging configuration '%s': %s\n", args.logconf.c_str(), e.what());
    return 1;
  }
  boost::filesystem::create_directories(args.errlist_dir);

  // The event center goes after the server (the devices report to it until they go).
  boost::asio::io_service events_io;
  std::shared_ptr<domain::EventCenter> events;
  std::unique_ptr<domain::EventSinkInstall> events_install;
  domain::ILoopObserver::Ptr fault_watch;
  const std::size_t heap_before = HeapInUse();
  const long rss_before = RssKib();
  if (!args.events_dir.empty()) {
    domain::EventCenter::Settings settings;
    settings.dir = args.events_dir;
    events = std::make_shared<domain::EventCenter>(events_io, settings, nullptr);
    if (!events->Start()) {
      std::fprintf(stderr, "ostrel-bench-ingest: cannot open the event log in %s\n", args.events_dir.c_str());
      return 1;
    }
    events_install = std::make_unique<domain::EventSinkInstall>(*events);
    fault_watch = std::make_shared<LoopFaultWatch>(*events);
  }
  std::unique_ptr<InProcessServer> server;
  try {
    server = std::make_unique<InProcessServer>(args.devices, args.loops, args.errlist_dir, fault_watch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-bench-ingest: %s\n", e.what());
    return 1;
  }
  testsupport::FakeCanPort& port = *server->port;
  const auto devices = server->manager->GetDeviceList()->GetDevices();
  unsigned loops_found = 0;
  for (const auto& device : devices) loops_found += device->GetInfo().num_control_loops;

  // Round-robin over every loop of every device, eight rounds with different values,
  // and optionally one alive message per device every alive_every rounds.
  std::vector<struct can_frame> sequence;
  const unsigned rounds = args.alive_every ? std::max(8u, args.alive_every) : 8u;
  for (unsigned r = 0; r < rounds; ++r) {
    for (unsigned d = 0; d < args.devices; ++d) {
      for (unsigned l = 0; l < args.loops; ++l) {
        sequence.push_back(QuickInfoFrame(AddressOf(d), l, static_cast<int16_t>(200 + r)));
        const unsigned index = d * args.loops + l;
        if (args.fault_every != 0 && index % args.fault_every == r % args.fault_every) {
          sequence.back().data[1] |= 0x10;  // RTemp_Err
        }
      }
      if (args.alive_every && r % args.alive_every == args.alive_every - 1) {
        sequence.push_back(AliveFrame(AddressOf(d), args.loops));
      }
    }
  }

  std::vector<struct can_frame> alive;
  for (unsigned d = 0; d < args.devices; ++d) alive.push_back(AliveFrame(AddressOf(d), args.loops));

  // One round before the count: a loop's first quick info of a run tells every flag of
  // it once (see LoopFaultWatch.h); what is measured is the steady state.
  RunFrames(port, server->io, sequence, alive, sequence.size());
  const uint64_t written_before = port.Written().size();
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  ostrel_bench_count_start();
  const uint64_t injected = RunFrames(port, server->io, sequence, alive, args.frames);
  ostrel_bench_count_stop();
  CALLGRIND_STOP_INSTRUMENTATION;
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu = ThreadCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(t1 - t0).count();

  // Every loop's cache must hold the last frame injected for it: nothing was lost
  // or misrouted on the way.
  std::vector<std::vector<uint8_t>> last(128 * 4);
  const uint64_t start = (args.frames >= sequence.size()) ? args.frames - sequence.size() : 0;
  for (uint64_t i = start; i < args.frames; ++i) {
    const struct can_frame& f = sequence[i % sequence.size()];
    const wire::Header h = wire::UnpackId(f.can_id);
    if (h.object == wire::kQuickInfoObject && h.id_type == wire::kProcessData) {
      last[h.device * 4u + h.loop].assign(f.data, f.data + f.can_dlc);
    }
  }
  // Address 0 is listed whether or not anything sends from it; it has loops only
  // in a run that sends to it (127 devices).
  std::vector<bool> sent_to(128, false);
  for (unsigned d = 0; d < args.devices; ++d) sent_to[AddressOf(d)] = true;
  unsigned mismatched = 0;
  for (const auto& device : devices) {
    if (!sent_to[device->GetDeviceID() & 0x7Fu]) continue;
    auto cloops = device->GetChildByID("cloops");
    for (unsigned l = 0; l < args.loops; ++l) {
      auto loop = std::dynamic_pointer_cast<domain::ControlLoop>(cloops->GetChildByID(std::to_string(l)));
      const auto& expected = last[(device->GetDeviceID() & 0x7Fu) * 4u + l];
      if (!loop || (!expected.empty() && loop->GetData().GetData() != expected)) ++mismatched;
    }
  }

  FILE* out = args.out.empty() ? stderr : std::fopen(args.out.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "ostrel-bench-ingest: cannot write %s\n", args.out.c_str());
    return 1;
  }
  std::fprintf(out, "frames=%llu\n", static_cast<unsigned long long>(injected));
  std::fprintf(out, "devices=%zu\nloops=%u\n", devices.size(), loops_found);
  std::fprintf(out, "wall_s=%.6f\ncpu_s=%.6f\n", wall, cpu);
  std::fprintf(out, "frames_per_s_wall=%.0f\n", wall > 0 ? static_cast<double>(injected) / wall : 0.0);
  std::fprintf(out, "frames_per_cpu_s=%.0f\n", cpu > 0 ? static_cast<double>(injected) / cpu : 0.0);
  std::fprintf(out, "frames_sent_by_server=%llu\n",
               static_cast<unsigned long long>(port.Written().size() - written_before));
  std::fprintf(out, "graphite_values=%llu\n", static_cast<unsigned long long>(server->log_client->Count()));
  std::fprintf(out, "loops_mismatched=%u\n", mismatched);
  if (events) {
    std::fprintf(out, "events=%llu\nalarms=%zu\n", static_cast<unsigned long long>(events->LastSeq()),
                 events->Alarms().size());
  }
  // What the run added to the process: the device manager's caches, and the event
  // log's and alarms' memory when they run (their share is the difference of two runs).
  std::fprintf(out, "heap_growth_bytes=%lld\nrss_growth_kib=%ld\n",
               static_cast<long long>(HeapInUse()) - static_cast<long long>(heap_before), RssKib() - rss_before);

  if (out != stderr) std::fclose(out);
  return mismatched == 0 ? 0 : 1;
}
