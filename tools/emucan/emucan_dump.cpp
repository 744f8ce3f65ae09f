// emucan-dump [-v] [-L] [-n <count>] [-T <msecs>] <busdir>
// Joins the emulated CAN bus in <busdir> and prints every extended frame it
// receives, one line per frame, flushed per line. Ends on SIGINT/SIGTERM,
// after <count> frames, or when no frame came for <msecs>.
#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "FrameText.h"
#include "ToolLogging.h"
#include "platform/can/EmulatedCanIO.h"

namespace {

int Usage() {
  std::cerr << "usage: emucan-dump [-v] [-L] [-n <count>] [-T <msecs>] <busdir>\n"
               "  -L  log style: '<bus> <id>#<data>' (cansend syntax)\n"
               "  -n  end after <count> frames\n"
               "  -T  end when no frame came for <msecs>\n"
               "  -v  debug logging on the standard error stream\n";
  return 2;
}

// Accepts a whole decimal number above zero: "12x" fails because parsing stops at the x, an empty
// text because nothing was read. Refusing 0 lets main use 0 for "option not given" in count and
// timeout_ms.
bool ParseNumber(const char* text, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && *value > 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  bool verbose = false;
  bool log_style = false;
  long count = 0;
  long timeout_ms = 0;
  std::string bus_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-v") {
      verbose = true;
    } else if (arg == "-L") {
      log_style = true;
    } else if (arg == "-n" && i + 1 < argc) {
      if (!ParseNumber(argv[++i], &count)) return Usage();
    } else if (arg == "-T" && i + 1 < argc) {
      if (!ParseNumber(argv[++i], &timeout_ms)) return Usage();
    } else if (bus_dir.empty() && !arg.empty() && arg[0] != '-') {
      bus_dir = arg;
    } else {
      // Reached by an unknown option, a second directory, and also -n or -T as the last word,
      // since their branches require a value to follow.
      return Usage();
    }
  }
  if (bus_dir.empty()) {
    return Usage();
  }

  emucan::SetUpLogging(verbose);
  boost::asio::io_service io;
  auto port = platform::EmulatedCanIO::Create(bus_dir, io);
  if (!port || !port->Open()) {
    std::cerr << "emucan-dump: cannot join the bus in '" << bus_dir << "'\n";
    return 1;
  }
  const std::string bus_name = boost::filesystem::path(bus_dir).filename().string();

  boost::asio::steady_timer idle(io);
  // Setting a new expiry cancels the wait still pending; its handler then gets an error and leaves
  // io running. Just a wait that ran its full time stops the tool. With -T 500 and frames at 0,
  // 400 and 800 ms it ends at about 1300 ms.
  auto arm_idle = [&idle, &io, timeout_ms]() {
    if (timeout_ms > 0) {
      idle.expires_after(std::chrono::milliseconds(timeout_ms));
      idle.async_wait([&io](const boost::system::error_code& error) {
        if (!error) io.stop();
      });
    }
  };

  long received = 0;
  port->AsyncRead([&](platform::ICanBusIO::CanMessageRaw frame) {
    std::fputs(emucan::FormatFrame(bus_name, frame, log_style).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // The frame is already printed here, so -n 2 prints two lines and then stops. Without -n,
    // count is 0 and received stays untouched.
    if (count > 0 && ++received >= count) {
      io.stop();
      return;
    }
    arm_idle();
  });

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  // Armed once before any frame, so that -T also ends the tool on a bus that stays quiet from the
  // start.
  arm_idle();
  // Scripts wait for this line before they send.
  std::cerr << "emucan-dump: listening on " << port->GetSocketPath() << std::endl;
  io.run();
  port->Close();
  return 0;
}
