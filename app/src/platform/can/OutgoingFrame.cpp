/*
 * Checks, logs and fills one outgoing kernel frame; SocketCanIO::AsyncWrite calls it before
 * sending and gives up on false.
 */
#include "platform/can/OutgoingFrame.h"

#include <log4cpp/Category.hh>

#include <cstring>

#include "platform/can/FrameText.h"
#include "util/Log.h"

namespace platform {
namespace canio {

bool OutgoingFrame(log4cpp::Category& log, const ICanBusIO::CanMessageRaw& message, struct can_frame* frame) {
  // Tested before anything is written: the copy below relies on it, and a refused message leaves
  // *frame untouched.
  if (message.length > CAN_MAX_DLEN) {
    log.error("Can message has invalid payload length!");
    return false;
  }
  OSTREL_LOG(log, log4cpp::Priority::INFO,
             "AsyncWrite: Sending raw frame: 0x" << Hex8{message.identifier}
                                                 << ", data-len: " << static_cast<unsigned>(message.length));
  // The port sends the whole struct, so padding and unused payload must not carry stack leftovers:
  // length 3 leaves data[3] to data[7] zero.
  std::memset(frame, 0, sizeof(*frame));
  frame->can_id = message.identifier;
  frame->can_dlc = message.length;
  std::memcpy(frame->data, message.data, message.length);
  OSTREL_DEBUG(log, "Sending frame with id=0x" << Hex8{message.identifier}
                                               << ", payload-length=" << static_cast<unsigned>(message.length)
                                               << ", payload=" << (PayloadBytes{message.data, message.length}));
  return true;
}

}  // namespace canio
}  // namespace platform
