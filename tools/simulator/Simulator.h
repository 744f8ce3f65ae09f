#pragma once

// The bus side of the simulator: a set of simulated devices on one raw CAN port,
// their alive cadence, the physics tick, and the faults injected into them.
//
// Threads: every member is owned by one thread, the one that calls Start, Advance
// and Execute (the program's io_service thread). Frames from the port may arrive on
// any thread; they are handed to the owner thread through the post function given to
// Start and are only then looked at.
//
// Time is read through the clock function, and the simulator never sleeps: its
// owner calls Advance at NextDue (or later). Tests drive it with a hand-set clock.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "platform/can/ICanBusIO.h"
#include "simulator/SimDevice.h"

namespace devsim {

class Simulator {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;
  using Task = std::function<void()>;

  struct Hooks {
    std::function<TimePoint()> now = [] { return Clock::now(); };
    // Local wall-clock time for the error memory's time stamps.
    std::function<wire::ErrorStamp()> wall_time;
    std::function<void(const std::string&)> log = [](const std::string&) {};
    // Called when something may have become due earlier than NextDue said last;
    // the owner then asks NextDue again. Must not call back into the simulator.
    std::function<void()> wake = [] {};
  };

  struct Options {
    std::chrono::milliseconds alive_period{5000};
    std::chrono::milliseconds physics_period{1000};
    uint32_t seed = 1;
    bool verbose = false;  // log every frame
  };

  struct Stats {
    uint64_t received = 0;    // frames seen on the bus
    uint64_t answered = 0;    // requests that got (or will get) an answer
    uint64_t ignored = 0;     // frames for others, responses, unanswerable requests
    uint64_t dropped = 0;     // requests to silent devices or missed (drop), late answers of devices gone silent
    uint64_t sent = 0;        // frames written
    uint64_t send_failed = 0;
  };

  Simulator(platform::ICanBusIO::Ptr bus, Options options, Hooks hooks);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  bool AddDevice(const DeviceConfig& config, std::string* error);

  // Opens the port and subscribes to it; post runs a task on the owner thread.
  bool Start(std::function<void(Task)> post);

  // Handles one received frame (on the owner thread).
  void OnFrame(const platform::ICanBusIO::CanMessageRaw& raw);

  // Does everything that is due by now.
  void Advance();
  TimePoint NextDue() const;

  // Runs one line of the control protocol; returns the reply: zero or more data
  // lines, then one line starting with "ok" or "error:". Every line ends in '\n'.
  std::string Execute(const std::string& line);
  bool QuitRequested() const { return quit_; }

  const Stats& GetStats() const { return stats_; }
  SimDevice* Device(uint8_t address);

  static const char* ProtocolHelp();

 private:
  enum class Corruption { NONE, SHORT, GARBAGE };
  enum class FloodKind { QUICKINFO, ALIVE, UNKNOWN };

  struct Node {
    explicit Node(const DeviceConfig& c) : dev(c) {}
    SimDevice dev;
    TimePoint next_alive;
    bool silent = false;
    TimePoint silent_until = TimePoint::max();
    Duration cycle_on{}, cycle_off{};
    TimePoint next_toggle = TimePoint::max();
    Duration error_every{};
    TimePoint next_error = TimePoint::max();
    Duration late{};
    unsigned drop_requests = 0;  // the next requests it misses, as if never heard
    Corruption corrupt = Corruption::NONE;
    uint8_t corrupt_kinds = KIND_ALL;
    unsigned corrupt_percent = 100;
    double flood_rate = 0;  // frames per second
    FloodKind flood_kind = FloodKind::QUICKINFO;
    TimePoint flood_last;
    double flood_credit = 0;
    uint8_t flood_loop = 0;
  };

  struct Pending {
    TimePoint due;
    uint64_t seq;
    uint8_t address;
    platform::ICanBusIO::CanMessageRaw frame;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  Node* Add(const DeviceConfig& config, TimePoint first_alive);
  void Emit(Node& n, Reply reply, bool may_be_late);
  void Write(const platform::ICanBusIO::CanMessageRaw& frame);
  void SetSilent(Node& n, bool silent, TimePoint until, const char* why);
  void ScheduleError(Node& n, TimePoint now);
  void RaiseRandomError(Node& n);
  void Flood(Node& n, TimePoint now);
  void Notify();
  wire::ErrorStamp WallTime() const;
  std::string Status(const Node& n) const;
  Duration Seconds(double s) const;

  platform::ICanBusIO::Ptr bus_;
  Options opt_;
  Hooks hooks_;
  std::mt19937 rng_;
  std::array<std::unique_ptr<Node>, 128> nodes_;  // by bus address
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
  uint64_t seq_ = 0;
  TimePoint next_physics_;
  TimePoint last_physics_;
  bool started_ = false;
  bool quit_ = false;
  Stats stats_;
  // Keeps late deliveries from a port that outlives us from reaching a dead object.
  std::shared_ptr<Simulator*> self_;
};

}  // namespace devsim
