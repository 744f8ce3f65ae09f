#include "platform/can/FrameDelivery.h"

#include <linux/can/error.h>

#include <log4cpp/Category.hh>

#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "platform/can/FrameText.h"
#include "util/BoxCounters.h"
#include "util/Log.h"

namespace platform {
namespace canio {

FrameDelivery::FrameDelivery(log4cpp::Category& log, ReadCallbacks& callbacks)
    : log_(log), lock_(callbacks.mutex_), callbacks_(callbacks.callbacks_), log_frames_(log.isInfoEnabled()) {}

namespace {

// Only error frames get here: what they say of the controller's state on the bus. A
// bus-off is also reported together with other classes; a restart ends it.
FrameDelivery::Outcome ErrorOutcome(const struct can_frame& frame) {
  if ((frame.can_id & CAN_ERR_BUSOFF) != 0) {
    return FrameDelivery::Outcome::kBusOff;
  }
  if ((frame.can_id & CAN_ERR_RESTARTED) != 0 ||
      ((frame.can_id & CAN_ERR_CRTL) != 0 && (frame.data[1] & CAN_ERR_CRTL_ACTIVE) != 0)) {
    return FrameDelivery::Outcome::kRestarted;
  }
  return FrameDelivery::Outcome::kFailed;
}

}  // namespace

FrameDelivery::Outcome FrameDelivery::Deliver(const struct can_frame& frame, std::size_t bytes_read) {
  // Not OSTREL_LOG: whether frames are logged was asked once for the whole read.
  if (log_frames_) {
    log_.info("OnReadSuccess Got " + std::to_string(bytes_read) + " bytes.");
    std::ostringstream line;
    line << "OnReadSuccess: Got raw frame: id=0x" << Hex8{frame.can_id}
         << ", data-len: " << static_cast<unsigned>(frame.can_dlc);
    log_.info(line.str());
  }

  if ((frame.can_id & CAN_ERR_FLAG) != 0) {
    util::Count(util::Counters().can_frames_malformed);
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "OnReadSuccess: CAN-ERROR: " << CanErrorText(frame.can_id));
    return ErrorOutcome(frame);
  }
  if ((frame.can_id & CAN_EFF_FLAG) == 0) {
    return Outcome::kPassed;  // standard frames belong to no field-bus node
  }

  ICanBusIO::CanMessageRaw message;
  message.identifier = frame.can_id & CAN_EFF_MASK;
  // A peer may claim more than 8 bytes; never read past the frame's payload.
  message.length = frame.can_dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.can_dlc;
  std::memcpy(message.data, frame.data, message.length);

  try {
    for (const auto& callback : callbacks_) {
      callback(message);
    }
  } catch (const std::exception& e) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "Failed to call callback! " << e.what());
    return Outcome::kFailed;
  } catch (...) {
    log_.error("Failed to call callback due to unknown error!");
    return Outcome::kFailed;
  }
  return Outcome::kPassed;
}

}  // namespace canio
}  // namespace platform
