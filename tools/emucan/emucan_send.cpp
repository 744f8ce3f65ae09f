// emucan-send [-v] <busdir> <id>#<data> [<id>#<data> ...]
// Joins the emulated CAN bus in <busdir>, sends the frames in order, leaves.
#include <boost/asio/io_service.hpp>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "FrameText.h"
#include "ToolLogging.h"
#include "platform/can/EmulatedCanIO.h"

namespace {

int Usage() {
  std::cerr << "usage: emucan-send [-v] <busdir> <id>#<data> [<id>#<data> ...]\n"
               "  <id>: 3 hex digits (standard) or 8 hex digits (extended; with bit 29 set: error frame)\n"
               "  <data>: 0 to 8 bytes as hex pairs, optionally separated by '.'\n";
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool verbose = false;
  // The option counts in first place alone; further back, -v would be taken as the directory or as
  // a frame.
  if (!args.empty() && args.front() == "-v") {
    verbose = true;
    args.erase(args.begin());
  }
  if (args.size() < 2) {
    return Usage();
  }
  // Every frame is parsed before the bus is joined, so a typing error in the third one means that
  // the first two are not sent either.
  std::vector<platform::ICanBusIO::CanMessageRaw> frames;
  for (std::size_t i = 1; i < args.size(); ++i) {
    platform::ICanBusIO::CanMessageRaw frame;
    std::string reason;
    if (!emucan::ParseFrame(args[i], &frame, &reason)) {
      std::cerr << "emucan-send: bad frame '" << args[i] << "': " << reason << "\n";
      return Usage();
    }
    frames.push_back(frame);
  }

  emucan::SetUpLogging(verbose);
  boost::asio::io_service io;
  auto port = platform::EmulatedCanIO::Create(args[0], io);
  if (!port || !port->Open()) {
    std::cerr << "emucan-send: cannot join the bus in '" << args[0] << "'\n";
    return 1;
  }
  int rc = 0;
  for (const auto& frame : frames) {
    // Stops at the first failure, so no later frame goes out after a gap. Frames before it stay
    // sent; the break still leads through Close, and the exit code is 1 (2 is for usage errors).
    if (!port->AsyncWrite(frame)) {
      std::cerr << "emucan-send: sending failed\n";
      rc = 1;
      break;
    }
  }
  port->Close();
  return rc;
}
