#pragma once
// The receive-side filter the CAN ports share (error frames, standard frames,
// extended frames) with its logging. Internal to libostrel_platform's CAN ports.

#include <linux/can.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/can/ICanBusIO.h"
#include "platform/can/ReadCallbacks.h"

namespace log4cpp {
class Category;
}

namespace platform {
namespace canio {

// The read handler's work on the complete frames of one read: logs each, drops
// error frames (logged as errors) and standard frames, and hands extended frames to
// the callbacks in registration order with bits 29-31 cleared. The callbacks' mutex
// is taken, and the log asked whether it writes frames, once per read rather than
// once per frame: a busy bus brings reads of dozens of frames.
//
// Threads: lives on the read handler's stack, for the frames of that read.
class FrameDelivery {
 public:
  FrameDelivery(log4cpp::Category& log, ReadCallbacks& callbacks);
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

  // What a frame did to the port. Every outcome but kPassed leaves it failed.
  enum class Outcome {
    kPassed,     // handed on, or a standard frame dropped: the status stays as it was
    kFailed,     // an error frame, or a callback threw
    kBusOff,     // an error frame: the controller is bus-off
    kRestarted,  // an error frame: the controller restarted or is error-active again
  };

  // bytes_read is what the socket gave for the frame (logged). kPassed is 0, so a
  // port's check per frame stays one test.
  Outcome Deliver(const struct can_frame& frame, std::size_t bytes_read);

 private:
  log4cpp::Category& log_;
  std::lock_guard<std::mutex> lock_;
  const std::vector<ICanBusIO::ReadCallback>& callbacks_;
  const bool log_frames_;
};

}  // namespace canio
}  // namespace platform
