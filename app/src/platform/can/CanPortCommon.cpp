#include "platform/can/CanPortCommon.h"

#include <linux/can/error.h>

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iomanip>

#include "util/BoxCounters.h"

namespace platform {
namespace canio {

std::ostream& operator<<(std::ostream& os, Hex8 hex) {
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  os << std::hex << std::nouppercase << std::setw(8) << std::setfill('0') << hex.value;
  os.flags(flags);
  os.fill(fill);
  return os;
}

std::string CanErrorText(uint32_t error_id) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kClasses[] = {
      {CAN_ERR_TX_TIMEOUT, "CAN_ERR_TX_TIMEOUT | "}, {CAN_ERR_LOSTARB, "CAN_ERR_LOSTARB | "},
      {CAN_ERR_CRTL, "CAN_ERR_CRTL | "},             {CAN_ERR_PROT, "CAN_ERR_PROT | "},
      {CAN_ERR_TRX, "CAN_ERR_TRX | "},               {CAN_ERR_ACK, "CAN_ERR_ACK | "},
      {CAN_ERR_BUSOFF, "CAN_ERR_BUSOFF | "},         {CAN_ERR_BUSERROR, "CAN_ERR_BUSERROR | "},
      {CAN_ERR_RESTARTED, "CAN_ERR_RESTARTED | "},
  };
  std::string text;
  for (const auto& error_class : kClasses) {
    if ((error_id & error_class.bit) != 0) {
      text += error_class.text;
    }
  }
  return text;
}

namespace {

// Runs change under mutex; false, and a log line "Failed to <what>...", when
// it throws (no memory for one more callback, a mutex that cannot be locked).
template <typename Change>
bool ChangeOrLog(log4cpp::Category& log, std::mutex& mutex, const char* what, Change change) {
  try {
    std::lock_guard<std::mutex> lock(mutex);
    change();
  } catch (const std::exception& e) {
    log.error(std::string("Failed to ") + what + "! " + e.what());
    return false;
  } catch (...) {
    log.error(std::string("Failed to ") + what + " due to unknown error!");
    return false;
  }
  return true;
}

}  // namespace

bool ReadCallbacks::Add(log4cpp::Category& log, ICanBusIO::ReadCallback callback) {
  return ChangeOrLog(log, mutex_, "register AsyncRead callback",
                     [this, &callback] { callbacks_.push_back(std::move(callback)); });
}

bool ReadCallbacks::Clear(log4cpp::Category& log) {
  return ChangeOrLog(log, mutex_, "clear registered callbacks", [this] { callbacks_.clear(); });
}

FrameDelivery::FrameDelivery(log4cpp::Category& log, ReadCallbacks& callbacks)
    : log_(log), lock_(callbacks.mutex_), callbacks_(callbacks.callbacks_), log_frames_(log.isInfoEnabled()) {}

bool FrameDelivery::Deliver(const struct can_frame& frame, std::size_t bytes_read) {
  if (log_frames_) {
    log_.info("OnReadSuccess Got " + std::to_string(bytes_read) + " bytes.");
    std::ostringstream line;
    line << "OnReadSuccess: Got raw frame: id=0x" << Hex8{frame.can_id}
         << ", data-len: " << static_cast<unsigned>(frame.can_dlc);
    log_.info(line.str());
  }

  if ((frame.can_id & CAN_ERR_FLAG) != 0) {
    util::Count(util::Counters().can_frames_malformed);
    OSTREL_CANIO_LOG(log_, log4cpp::Priority::ERROR, "OnReadSuccess: CAN-ERROR: " << CanErrorText(frame.can_id));
    return false;
  }
  if ((frame.can_id & CAN_EFF_FLAG) == 0) {
    return true;  // standard frames belong to no field-bus node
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
    log_.error(std::string("Failed to call callback! ") + e.what());
    return false;
  } catch (...) {
    log_.error("Failed to call callback due to unknown error!");
    return false;
  }
  return true;
}

bool OutgoingFrame(log4cpp::Category& log, const ICanBusIO::CanMessageRaw& message, struct can_frame* frame) {
  if (message.length > CAN_MAX_DLEN) {
    log.error("Can message has invalid payload length!");
    return false;
  }
  OSTREL_CANIO_LOG(log, log4cpp::Priority::INFO,
                   "AsyncWrite: Sending raw frame: 0x" << Hex8{message.identifier}
                                                       << ", data-len: " << static_cast<unsigned>(message.length));
  std::memset(frame, 0, sizeof(*frame));
  frame->can_id = message.identifier;
  frame->can_dlc = message.length;
  std::memcpy(frame->data, message.data, message.length);
  if (log.isDebugEnabled()) {
    std::ostringstream line;
    line << "Sending frame with id=0x" << Hex8{message.identifier}
         << ", payload-length=" << static_cast<unsigned>(message.length) << ", payload=";
    for (unsigned i = 0; i < message.length; ++i) {
      line << '[' << static_cast<unsigned>(message.data[i]) << ']';
    }
    log.debug(line.str());
  }
  return true;
}

ReceiveBatch::ReceiveBatch(std::size_t datagram_bytes)
    : datagram_bytes_(datagram_bytes),
      buffers_(kDatagrams * datagram_bytes, 0),
      vectors_(kDatagrams),
      headers_(kDatagrams) {
  for (unsigned i = 0; i < kDatagrams; ++i) {
    vectors_[i].iov_base = &buffers_[i * datagram_bytes_];
    vectors_[i].iov_len = datagram_bytes_;
    std::memset(&headers_[i], 0, sizeof(headers_[i]));
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

int ReceiveBatch::Receive(int fd) {
  for (;;) {
    const int count = ::recvmmsg(fd, headers_.data(), kDatagrams, MSG_DONTWAIT, nullptr);
    if (count >= 0) {
      return count;
    }
    if (errno == EINTR) {
      continue;  // the socket may hold frames that no new readiness will announce
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    return -1;
  }
}

constexpr std::chrono::microseconds ReadPacer::kMinPause;
constexpr std::chrono::microseconds ReadPacer::kMaxPause;
constexpr std::chrono::microseconds ReadPacer::kBusyWithin;

ReadPacer::ReadPacer(unsigned capacity)
    : capacity_(std::max(1u, std::min(capacity, ReceiveBatch::kDatagrams))) {}

ReadPacer::Decision ReadPacer::AfterRead(Clock::time_point now, unsigned datagrams, unsigned frames) {
  const bool had_last_read = have_last_read_;
  const Clock::duration since_last = now - last_read_;
  have_last_read_ = true;
  last_read_ = now;
  if (datagrams == 0) {
    have_last_read_ = false;  // quiet: the next frame is read the moment it comes
    return {Next::kWaitReadable, {}};
  }
  if (datagrams >= ReceiveBatch::kDatagrams) {
    return {Next::kReadNow, {}};
  }
  // Pausing pays only when frames pile up between reads anyway. A sparse bus
  // is read frame by frame, at once, and so is a request answered frame by
  // frame: its sender waits for each answer, so a pause would only slow it.
  if (!had_last_read || frames < kBusyFrames || since_last * kBusyFrames > kBusyWithin * frames) {
    return {Next::kWaitReadable, {}};
  }
  // The time in which, at the rate these datagrams came, that share of the
  // queue fills.
  const auto pause =
      std::chrono::duration_cast<std::chrono::microseconds>(since_last * (capacity_ * kQueueShare) / datagrams);
  if (pause < kMinPause) {
    return {Next::kWaitReadable, {}};
  }
  return {Next::kReadLater, std::min(pause, kMaxPause)};
}

}  // namespace canio
}  // namespace platform
