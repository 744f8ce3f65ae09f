// ostrel-devsim: simulated temperature-controller devices on a CAN field bus.
//
// Threads: the main thread runs the io_service, and with it the simulator, its
// timer, the control socket and the frames from the CAN port. With --stdin one more
// thread reads standard input; it only hands each line to the io_service and waits
// for the reply, which it prints.

#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <ctime>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/can/EmulatedCanIO.h"
#include "platform/can/SocketCanIO.h"
#include "simulator/ControlServer.h"
#include "simulator/Simulator.h"

namespace {

// The text ends with the heading "Control protocol:" because ParseArgs prints
// Simulator::ProtocolHelp() and object::Help() right after it. Defaults and ranges quoted here are
// written by hand; change them together with the checks and default specs in ParseArgs and the
// initial values in Simulator::Options.
const char* kUsage =
    "Usage: ostrel-devsim (--bus-dir DIR | --can IFNAME) [options]\n"
    "\n"
    "Simulates temperature-controller devices on a CAN field bus: each device sends\n"
    "its alive message, answers quick-info, error-list and process-data requests, and\n"
    "runs a small thermal model per control loop. Faults can be injected from the\n"
    "command line (--exec) and while running (--control, --stdin).\n"
    "\n"
    "Bus (exactly one):\n"
    "  --bus-dir DIR        join the emulated CAN bus in directory DIR\n"
    "  --can IFNAME         join a SocketCAN interface (can0, vcan0, ...)\n"
    "\n"
    "Devices (without --device and --many: the three default devices below):\n"
    "  --device SPEC        add a device; SPEC is a comma list of key=value:\n"
    "                         addr=0..126 (required; 127 is the box), loops=0..4 (4),\n"
    "                         vendor=N (5), type=N (1), version=MAJOR.MINOR (1.0),\n"
    "                         errors=SECONDS  raise an error at random, on average this often,\n"
    "                         cycle=ON/OFF    online ON seconds, then silent OFF seconds, repeatedly\n"
    "  --many N[:LOOPS]     add N devices (1..127) at addresses 1, 2, ... 126, then 0,\n"
    "                       each with LOOPS loops (4)\n"
    "  Defaults: addr=1,loops=4,version=1.4  addr=2,loops=2,version=2.13,errors=120\n"
    "            addr=3,loops=1,version=1.0,cycle=60/45\n"
    "\n"
    "Behaviour:\n"
    "  --alive-period MS    alive message period per device (5000; at least 100)\n"
    "  --exec CMD           run a control command after start (repeatable), e.g.\n"
    "                       --exec 'flood all 60' --exec 'late 2 6000'\n"
    "  --seed N             seed of the random numbers (1)\n"
    "\n"
    "Control:\n"
    "  --control PATH       accept control commands on a Unix stream socket at PATH\n"
    "  --stdin              read control commands from standard input (its end quits)\n"
    "  -v, --verbose        log every frame received and sent (standard error)\n"
    "  -h, --help           this text\n"
    "\n"
    "Control protocol:\n";

// Once ParseArgs has returned 0, exactly one of bus_dir and can_if is non-empty, and main picks
// the port type by that. devices and exec keep the order of the command line, which is the order
// in which main adds and runs them.
struct Args {
  std::string bus_dir, can_if, control;
  bool use_stdin = false;
  std::vector<devsim::DeviceConfig> devices;
  std::vector<std::string> exec;
  devsim::Simulator::Options options;
};

void Log(const std::string& text) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  std::fprintf(stderr, "devsim %02d:%02d:%02d.%03d %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
               static_cast<int>(tv.tv_usec / 1000), text.c_str());
}

// Accepts plain decimal digits only, so signs, blanks and empty text fail. The limit of nine
// digits keeps the value at or below 999999999, which fits even a 32-bit unsigned long, so stoul
// cannot throw. A number outside lo..hi is still stored in *out; callers must go by the return
// value.
bool ToUnsigned(const std::string& t, unsigned long lo, unsigned long hi, unsigned long* out) {
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoul(t);
  return *out >= lo && *out <= hi;
}

// Returns 0 to run, 1 after --help, 2 on a usage error.
int ParseArgs(int argc, char** argv, Args* a) {
  std::vector<std::string> argl(argv + 1, argv + argc);
  bool defaults = true;
  for (size_t i = 0; i < argl.size(); ++i) {
    std::string opt = argl[i], val;
    const auto eq = opt.find('=');
    // Only double-dash options are split, and only at the first '=', so "--device=addr=3,loops=1"
    // gives the option "--device" and the value "addr=3,loops=1".
    const bool inline_val = opt.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_val) {
      val = opt.substr(eq + 1);
      opt.resize(eq);
    }
    // Without an inline value this takes the next argument and moves i past it, so call it at most
    // once per option. The argument is taken as it stands, even when it begins with a dash. The
    // text stays in val for use in error messages.
    auto value = [&]() -> const std::string& {
      if (!inline_val) {
        if (i + 1 >= argl.size()) throw std::invalid_argument(opt + " needs a value");
        val = argl[++i];
      }
      return val;
    };
    unsigned long n = 0;
    if (opt == "-h" || opt == "--help") {
      std::cout << kUsage << devsim::Simulator::ProtocolHelp() << "\n" << devsim::object::Help();
      return 1;
    } else if (opt == "-v" || opt == "--verbose") {
      a->options.verbose = true;
    } else if (opt == "--bus-dir") {
      a->bus_dir = value();
    } else if (opt == "--can") {
      a->can_if = value();
    } else if (opt == "--control") {
      a->control = value();
    } else if (opt == "--stdin") {
      a->use_stdin = true;
    } else if (opt == "--exec") {
      a->exec.push_back(value());
    } else if (opt == "--seed") {
      if (!ToUnsigned(value(), 0, 999999999, &n)) throw std::invalid_argument("bad --seed");
      a->options.seed = static_cast<uint32_t>(n);
    } else if (opt == "--alive-period") {
      if (!ToUnsigned(value(), 100, 3600000, &n)) throw std::invalid_argument("bad --alive-period (100..3600000)");
      a->options.alive_period = std::chrono::milliseconds(n);
    } else if (opt == "--device") {
      devsim::DeviceConfig c;
      std::string err;
      if (!devsim::ParseDeviceSpec(value(), &c, &err)) throw std::invalid_argument("--device " + val + ": " + err);
      a->devices.push_back(c);
      defaults = false;
    } else if (opt == "--many") {
      const std::string v = value();
      const auto colon = v.find(':');
      unsigned long loops = 4;
      // Without a colon, substr(0, npos) yields the whole text and loops keeps its 4. For "5:2"
      // the two parts are checked separately, giving n = 5 and loops = 2.
      if (!ToUnsigned(v.substr(0, colon), 1, 127, &n) ||
          (colon != std::string::npos && !ToUnsigned(v.substr(colon + 1), 0, 4, &loops)))
        throw std::invalid_argument("bad --many (N[:LOOPS], N 1..127, LOOPS 0..4)");
      for (unsigned long k = 0; k < n; ++k) {
        devsim::DeviceConfig c;
        // k = 0 gives address 1, k = 125 gives 126, and k = 126, reached only with N = 127, gives
        // 0. Address 127 is never handed out, as it belongs to the box.
        c.address = static_cast<uint8_t>(k < 126 ? k + 1 : 0);
        c.loops = static_cast<uint8_t>(loops);
        a->devices.push_back(c);
      }
      defaults = false;
    } else {
      throw std::invalid_argument("unknown option " + opt);
    }
  }
  // The two tests are equal both when neither bus is given and when both are. An empty value, as
  // in "--can=", counts as not given.
  if (a->bus_dir.empty() == a->can_if.empty()) throw std::invalid_argument("give exactly one of --bus-dir and --can");
  if (defaults) {
    for (const char* spec : {"addr=1,loops=4,version=1.4", "addr=2,loops=2,version=2.13,errors=120",
                             "addr=3,loops=1,version=1.0,cycle=60/45"}) {
      devsim::DeviceConfig c;
      std::string err;
      devsim::ParseDeviceSpec(spec, &c, &err);
      a->devices.push_back(c);
    }
  }
  return 0;
}

// Hands each line of standard input to the io_service and prints the reply.
void ReadStdin(boost::asio::io_service& io, std::function<std::string(const std::string&)> handler,
               std::shared_ptr<std::atomic<bool>> running) {
  // The next line is read only after the reply to the previous one is printed, so replies come out
  // in input order.
  for (std::string line; std::getline(std::cin, line);) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    // The promise is shared because std::promise can only be moved, while std::function and the
    // posted handler need to be copyable. The handler holds a reference to it; if the handler is
    // destroyed without running, the last copy can go and get() throws a future_error instead of
    // blocking forever.
    io.post([handler, line, reply] { reply->set_value(handler(line)); });
    try {
      const std::string text = answer.get();
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    } catch (const std::future_error&) {
      return;  // the io_service went away without running the command
    }
    if (!*running) return;
  }
  // End of input acts like a typed "quit", but nobody waits for or prints its reply.
  if (*running) io.post([handler] { handler("quit"); });
}

}  // namespace

// Exit status is 0 after a normal end or --help, 2 for a bad option, device or --exec command, and
// 1 when the port, Start or the control socket fails.
int main(int argc, char** argv) {
  Args args;
  try {
    if (ParseArgs(argc, argv, &args) == 1) return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-devsim: %s (see --help)\n", e.what());
    return 2;
  }

  // The CAN ports log through log4cpp; only their warnings and errors are of interest
  // here (they log every frame at info level).
  auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("devsim %d{%H:%M:%S,%l} %c %p: %m%n");
  appender->setLayout(layout);
  log4cpp::Category::getRoot().addAppender(appender);
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::WARN);

  boost::asio::io_service io;
  std::shared_ptr<platform::ICanBusIO> port;
  if (!args.bus_dir.empty()) {
    port = platform::EmulatedCanIO::Create(args.bus_dir, io);
  } else {
    port = platform::SocketCanIO::Create(args.can_if, io);
  }
  if (!port) {
    std::fprintf(stderr, "ostrel-devsim: cannot create the CAN port\n");
    return 1;
  }

  boost::asio::steady_timer timer(io);
  bool rearm_posted = false;
  devsim::Simulator::Hooks hooks;
  hooks.log = Log;
  std::unique_ptr<devsim::Simulator> sim;
  std::function<void()> rearm;
  // Posting instead of calling rearm directly keeps the rule that wake must not call back into the
  // simulator, since rearm asks it for QuitRequested and NextDue. The flag folds several wakes
  // into one posted rearm. sim and rearm are captured by reference and are filled in before the
  // loop first runs.
  hooks.wake = [&] {
    if (rearm_posted) return;
    rearm_posted = true;
    io.post([&] {
      rearm_posted = false;
      rearm();
    });
  };
  sim = std::make_unique<devsim::Simulator>(port, args.options, hooks);
  // Setting a new expiry cancels the wait in progress, whose handler then sees operation_aborted
  // and returns, so only one wait is pending at a time. A handler already queued as expired still
  // runs; its own rearm replaces the newer wait. Quit is checked first, so no new wait starts
  // after it.
  rearm = [&] {
    if (sim->QuitRequested()) return io.stop();
    timer.expires_at(sim->NextDue());
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      sim->Advance();
      rearm();
    });
  };

  for (const auto& c : args.devices) {
    std::string err;
    if (!sim->AddDevice(c, &err)) {
      std::fprintf(stderr, "ostrel-devsim: %s\n", err.c_str());
      return 2;
    }
  }
  // io.post never runs a task inline, so frames arriving from now on queue up until io.run, after
  // the --exec commands below.
  if (!sim->Start([&io](devsim::Simulator::Task t) { io.post(std::move(t)); })) return 1;
  for (const auto& cmd : args.exec) {
    const std::string reply = sim->Execute(cmd);
    // The status line comes last, after any data lines, so "error:" counts at the start of the
    // reply or right after a newline, not in the middle of a data line.
    if (reply.rfind("error:", 0) == 0 || reply.find("\nerror:") != std::string::npos) {
      std::fprintf(stderr, "ostrel-devsim: --exec '%s': %s", cmd.c_str(), reply.c_str());
      return 2;
    }
  }

  // Every command, from whichever source, also checks whether it asked to quit.
  auto run_command = [&](const std::string& line) {
    std::string reply = sim->Execute(line);
    // The posted rearm runs after this handler has finished, so the reply is handed back before a
    // quit stops the loop. It also picks up a NextDue that the command moved.
    hooks.wake();
    return reply;
  };
  std::unique_ptr<devsim::ControlServer> control;
  if (!args.control.empty()) {
    try {
      control = std::make_unique<devsim::ControlServer>(io, args.control, run_command);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ostrel-devsim: %s\n", e.what());
      return 1;
    }
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });

  std::string where = args.bus_dir.empty() ? "CAN interface " + args.can_if : "emulated bus " + args.bus_dir;
  std::string addrs;
  for (const auto& c : args.devices) addrs += (addrs.empty() ? "" : ",") + std::to_string(c.address);
  Log("simulating " + std::to_string(args.devices.size()) + " device(s) [" + addrs + "] on " + where);

  auto running = std::make_shared<std::atomic<bool>>(true);
  if (args.use_stdin) {
    std::thread(ReadStdin, std::ref(io), run_command, running).detach();
    // From here the stdin thread may reach the simulator, but only through io.post.
  }
  // This starts the timer chain. If an --exec command already asked to quit, it stops the
  // io_service here and run() returns at once.
  rearm();
  io.run();
  *running = false;
  // The control server and the port are shut down by hand because the _Exit below runs no
  // destructors.
  control.reset();
  port->Close();
  Log("stopped");
  if (args.use_stdin) {
    // The stdin thread may still block in a read; leave without waiting for it.
    std::fflush(stdout);
    std::fflush(stderr);
    // Returning would destroy io and the simulator while the detached thread still holds
    // references to them. _Exit ends the process at once but does not flush stdio, hence the two
    // flushes before it.
    std::_Exit(0);
  }
  return 0;
}
