#pragma once

#include <linux/can.h>

#include "platform/can/ICanBusIO.h"

namespace log4cpp {
class Category;
}

namespace platform {
namespace canio {

// The kernel frame for an outgoing message, written to *frame and logged as
// both ports log a send ("AsyncWrite: Sending raw frame: ..." and its debug
// line): identifier word unchanged, the first length bytes copied, the rest
// zero. A length over 8 is logged as invalid and gives false.
bool OutgoingFrame(log4cpp::Category& log, const ICanBusIO::CanMessageRaw& message, struct can_frame* frame);

}  // namespace canio
}  // namespace platform
