#pragma once

#include <boost/asio/io_service.hpp>

#include "platform/can/ICanBusIO.h"
#include "platform/IProgramOptions.h"

namespace platform {

// The CAN port the options ask for, not yet opened: the emulated bus in the
// directory of option "platform.canbus.0.emulation" when it is set, else
// SocketCAN on the interface of option "platform.canbus.0.itfname" ("can0").
// Without options, SocketCAN on "can0".
ICanBusIO::Ptr CreateCanBusIO(IProgramOptions::Ptr options, boost::asio::io_service& io);

}  // namespace platform
