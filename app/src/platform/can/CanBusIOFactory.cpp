/*
 * Picks the CAN port implementation from the options and creates it on the caller's event loop.
 */
#include "platform/can/CanBusIOFactory.h"

#include <log4cpp/Category.hh>
#include <string>

#include "platform/can/EmulatedCanIO.h"
#include "platform/can/SocketCanIO.h"
#include "util/Log.h"

namespace platform {

ICanBusIO::Ptr CreateCanBusIO(IProgramOptions::Ptr options, boost::asio::io_service& io) {
  std::string bus_dir;
  std::string itf_name = "can0";
  if (options) {
    bus_dir = options->GetOptionValue<std::string>("platform.canbus.0.emulation", "");
    // The preset name doubles as the fallback, so can0 holds with or without options.
    itf_name = options->GetOptionValue<std::string>("platform.canbus.0.itfname", itf_name);
  }
  // An emulation directory takes precedence: the interface name is then ignored, even when
  // configured.
  if (!bus_dir.empty()) {
    log4cpp::Category& log = log4cpp::Category::getInstance("EmulatedCanIO");
    OSTREL_LOG(log, log4cpp::Priority::INFO, "CreateCanBusIO: emulated CAN bus in '" << bus_dir << "'");
    return EmulatedCanIO::Create(bus_dir, io);
  }
  return SocketCanIO::Create(itf_name, io);
}

}  // namespace platform
