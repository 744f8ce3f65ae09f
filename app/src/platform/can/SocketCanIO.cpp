#include "platform/can/SocketCanIO.h"

#include <errno.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>
#include <log4cpp/Category.hh>

#include "platform/can/FrameDelivery.h"
#include "platform/can/FrameText.h"
#include "platform/can/OutgoingFrame.h"
#include "util/BoxCounters.h"
#include "util/Log.h"

namespace platform {

SocketCanIO::Ptr SocketCanIO::Create(const std::string& itf_name, boost::asio::io_service& io) {
  if (itf_name.empty()) {
    return Ptr();
  }
  return Ptr(new SocketCanIO(itf_name, io));
}

SocketCanIO::SocketCanIO(const std::string& itf_name, boost::asio::io_service& io)
    : log_(log4cpp::Category::getInstance("SocketCanIO")),
      socket_(-1),
      itf_name_(itf_name),
      stream_(io),
      reads_(io),
      batch_(std::make_unique<canio::ReceiveBatch>(sizeof(struct can_frame))),
      status_(0),
      generation_(0),
      loss_(io) {
  util::ScopeTrace trace(log_, "SocketCanIO");
}

SocketCanIO::~SocketCanIO() {
  // No other holder is left, so the state needs no lock: drop the callbacks
  // and the socket quietly. The cancelled read finds the object gone and stops.
  callbacks_.Clear(log_);
  const bool detached = reads_.Stop();
  boost::system::error_code ignored;
  stream_.close(ignored);
  if (detached && socket_ >= 0) {
    ::close(socket_);
  }
}

bool SocketCanIO::Open() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> lock(state_mutex_);
  return OpenLocked();
}

bool SocketCanIO::OpenLocked() {
  if (socket_ >= 0) {
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "Interface '" << itf_name_ << "' is already open!");
    status_ = 0;
    return true;
  }
  OSTREL_LOG(log_, log4cpp::Priority::INFO, "Opening interface '" << itf_name_ << "'");
  int ifindex = 0;
  std::string failure;
  util::UniqueFd fd = BindSocket(&ifindex, &failure);
  if (!fd) {
    log_.error(failure);
    return FailOpenLocked();
  }
  ifindex_ = ifindex;
  return AssignAndStartLocked(std::move(fd));
}

util::UniqueFd SocketCanIO::BindSocket(int* ifindex, std::string* failure) const {
  // Until the stream takes it, every failed step below closes it with its owner.
  util::UniqueFd fd(::socket(AF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
  if (!fd) {
    *failure = "Cannot create CAN socket! Errno: " + std::to_string(errno);
    return fd;
  }

  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, itf_name_.c_str(), IFNAMSIZ - 1);
  if (std::strlen(ifr.ifr_name) != itf_name_.size()) {
    *failure = "Not the entire name of the can bus could be written!";
    return util::UniqueFd();
  }

  const int index_rc = ::ioctl(fd.Get(), SIOCGIFINDEX, &ifr);
  if (index_rc < 0) {
    *failure = "Error setting interface name: " + std::to_string(index_rc);
    return util::UniqueFd();
  }
  *ifindex = ifr.ifr_ifindex;

  struct ifreq flags_req;
  std::memset(&flags_req, 0, sizeof(flags_req));
  std::strncpy(flags_req.ifr_name, itf_name_.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.Get(), SIOCGIFFLAGS, &flags_req) == 0 && (flags_req.ifr_flags & IFF_UP) == 0) {
    *failure = "Interface '" + itf_name_ + "' present but not up";
    return util::UniqueFd();
  }

  // Error frames are filtered out by default; ask for every class so bus
  // trouble shows up in the log (and a bus-off in the port's state).
  const can_err_mask_t err_mask = 0xFFFFFFFFu;
  if (::setsockopt(fd.Get(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask)) < 0) {
    *failure = std::string("Open: Error in setsockopt for error-filter: ") + std::strerror(errno);
    return util::UniqueFd();
  }

  struct sockaddr_can addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.can_family = AF_CAN;
  addr.can_ifindex = *ifindex;
  const int bind_rc = ::bind(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  if (bind_rc < 0) {
    *failure = "Error Binding to socket:  " + std::to_string(bind_rc);
    return util::UniqueFd();
  }
  return fd;
}

// A failed Open has given the socket back (its owner closed it), so the port
// reads as closed and the next Open starts afresh instead of reporting "already open".
bool SocketCanIO::FailOpenLocked() {
  status_ = 1;
  return false;
}

bool SocketCanIO::StartOnDescriptor(int fd) {
  util::UniqueFd owned(fd);
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (socket_ >= 0) {
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "Interface '" << itf_name_ << "' is already open!");
    status_ = 0;
    return true;
  }
  ifindex_ = 0;  // no interface of its own: a lost link never comes back
  return AssignAndStartLocked(std::move(owned));
}

bool SocketCanIO::AssignAndStartLocked(util::UniqueFd fd) {
  boost::system::error_code error;
  stream_.assign(fd.Get(), error);
  if (error) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Error assigning socket to asynchronous I/O stream:  " << error.message());
    return FailOpenLocked();
  }
  socket_ = fd.Release();  // the stream closes it from now on
  ++generation_;
  // A socket's frames are at most one batch per read, and its receive buffer
  // holds a few hundred (see the pacer).
  reads_.Start(canio::ReceiveBatch::kDatagrams);
  StartReadLocked();
  status_ = 0;
  return true;
}

auto SocketCanIO::ReadHandlerLocked() {
  return canio::ReadHandlerFor(weak_from_this(), generation_, &SocketCanIO::OnReadable);
}

void SocketCanIO::StartReadLocked() { reads_.WaitReadable(stream_, ReadHandlerLocked()); }

void SocketCanIO::OnReadable(uint64_t generation, boost::system::error_code error) {
  using Outcome = canio::FrameDelivery::Outcome;
  std::lock_guard<std::mutex> read_lock(read_mutex_);
  int count = 0;
  bool link_lost = false;
  if (!error) {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    if (socket_ < 0 || generation != generation_) {
      return;  // closed since: what was waiting went with the socket
    }
    count = batch_->Receive(socket_);
    if (count < 0) {
      error = boost::system::error_code(errno, boost::system::system_category());
      count = 0;
    }
    for (int i = 0; i < count; ++i) {
      if (batch_->Length(i) == 0) {
        error = boost::asio::error::eof;  // as a stream read reports it
        count = i;
      }
    }
    // Re-armed before the frames are processed, so the wait for the next ones
    // is in place while callbacks run. A read error ends the loop until the link
    // check finds the link up.
    if (!error && !reads_.AfterRead(static_cast<unsigned>(count), static_cast<unsigned>(count), stream_, socket_, ReadHandlerLocked())) {
      log_.error("OnReadSuccess: Cannot wait for the CAN socket, reading it by time");
    }
    link_lost = static_cast<bool>(error);
  } else if (error != boost::asio::error::operation_aborted) {
    // The wait itself failed; a cancelled one belongs to a Close.
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    link_lost = socket_ >= 0 && generation == generation_;
  }

  if (count > 0) {
    canio::BusLoss::ReadReport report;
    {
      canio::FrameDelivery delivery(log_, callbacks_);
      for (int i = 0; i < count; ++i) {
        const std::size_t bytes = batch_->Length(i);
        struct can_frame frame;
        std::memset(&frame, 0, sizeof(frame));
        std::memcpy(&frame, batch_->Data(i), std::min(bytes, sizeof(frame)));
        const Outcome outcome = delivery.Deliver(frame, bytes);
        if (outcome != Outcome::kPassed) {
          status_ = 1;
          report.Note(static_cast<unsigned>(i), outcome);
        }
      }
    }
    // Once per read, not per frame: the frames' own path stays as it was.
    if (report.Told() || loss_.IsLost()) {
      OnReadReport(generation, report, static_cast<unsigned>(count));
    }
  }
  if (error) {
    log_.info("OnReadSuccess Got 0 bytes.");
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "OnReadSuccess ERROR: (" << error.value() << ") -> " << error.message());
    status_ = 1;
    if (link_lost) {
      std::lock_guard<std::mutex> state_lock(state_mutex_);
      if (socket_ >= 0 && generation == generation_) {
        loss_.Lose(log_, itf_name_, canio::BusLoss::Cause::kLink,
                   error.message() + "; reading again once the link is up");
        StartLinkChecksLocked(error.value());
      }
    }
  }
}

void SocketCanIO::OnReadReport(uint64_t generation, const canio::BusLoss::ReadReport& report, unsigned frames) {
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  if (socket_ < 0 || generation != generation_) {
    return;
  }
  loss_.AfterRead(log_, itf_name_, report, frames);
}

namespace {

// The index of the interface when it exists and is up, else 0 (no interface has
// index 0). Any socket will do for the asking.
int IndexIfUp(int fd, const std::string& itf_name) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, itf_name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
    return 0;
  }
  const int index = ifr.ifr_ifindex;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) < 0 || (ifr.ifr_flags & IFF_UP) == 0) {
    return 0;
  }
  return index;
}

}  // namespace

void SocketCanIO::StartLinkChecksLocked(int error_number) {
  read_error_ = error_number;
  loss_.CheckLater(canio::ReadHandlerFor(weak_from_this(), generation_, &SocketCanIO::OnLinkCheck));
}

void SocketCanIO::OnLinkCheck(uint64_t generation, boost::system::error_code error) {
  if (error) {
    return;  // stopped: the port closed, or the bus is back
  }
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  if (socket_ < 0 || generation != generation_ || loss_.CauseOfLoss() != canio::BusLoss::Cause::kLink) {
    return;
  }
  const int index = IndexIfUp(socket_, itf_name_);
  if (index == 0) {
    StartLinkChecksLocked(read_error_);
    return;
  }
  if (index == ifindex_ && read_error_ == ENETDOWN) {
    // Down and up again: the socket is still bound to it, and what came since the
    // link came up waits in it.
    if (!reads_.AfterRead(0, 0, stream_, socket_, ReadHandlerLocked())) {
      log_.error("OnReadSuccess: Cannot wait for the CAN socket, reading it by time");
    }
  } else {
    // The interface went away (its socket is bound to nothing now), or the read
    // failed for another reason: a new socket. A failure waits for the next check,
    // without a line of its own: the loss has been logged.
    int new_index = 0;
    std::string failure;
    util::UniqueFd fd = BindSocket(&new_index, &failure);
    if (!fd) {
      OSTREL_DEBUG(log_, "Link check: " << failure);
      StartLinkChecksLocked(read_error_);
      return;
    }
    const boost::system::error_code release_error = ReleaseSocketLocked();
    if (release_error) {
      OSTREL_DEBUG(log_, "Link check: closing the old socket: " << release_error.message());
    }
    ifindex_ = new_index;
    if (!AssignAndStartLocked(std::move(fd))) {
      loss_.Clear();  // closed now, as after a failed Open: the next write opens it
      return;
    }
  }
  status_ = 0;
  loss_.Regain(log_, itf_name_, "the link is up");
}

bool SocketCanIO::Close() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> lock(state_mutex_);
  return CloseLocked();
}

bool SocketCanIO::CloseLocked() {
  if (socket_ < 0) {
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "Interface '" << itf_name_ << "' is already closed!");
    status_ = 0;
    return true;
  }
  log_.info("Close: Closing canbus_io_stream");
  loss_.Clear();
  const boost::system::error_code error = ReleaseSocketLocked();
  if (error) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Close: Failed to close can-io-stream (" << error.value() << ") -> " << error.message());
    status_ = 1;
    return false;
  }
  status_ = 0;
  return true;
}

boost::system::error_code SocketCanIO::ReleaseSocketLocked() {
  ++generation_;
  // An open port's descriptor belongs to the stream, unless reads are paced.
  boost::system::error_code error;
  if (reads_.Stop() && ::close(socket_) < 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
  }
  if (stream_.is_open()) {
    stream_.close(error);
  }
  socket_ = -1;
  return error;
}

bool SocketCanIO::AsyncRead(ReadCallback callback) {
  const bool added = IsOpenElseLog() && callbacks_.Add(log_, std::move(callback));
  status_ = added ? 0 : 1;
  return added;
}

bool SocketCanIO::IsOpenElseLog() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (socket_ < 0) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "Interface '" << itf_name_ << "' is not open!");
    return false;
  }
  return true;
}

bool SocketCanIO::AsyncWrite(CanMessageRaw message) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (socket_ < 0) {
      OSTREL_LOG(log_, log4cpp::Priority::ERROR, "Interface '" << itf_name_ << "' is not open!");
      if (!OpenLocked()) {
        status_ = 1;
        return false;
      }
    }
    fd = socket_;  // stays valid: closing needs the write mutex
  }
  struct can_frame frame;
  if (!canio::OutgoingFrame(log_, message, &frame)) {
    status_ = 1;
    return false;
  }

  // A blocking write of one frame. Once asio has read from the descriptor it is
  // non-blocking, so wait for room ourselves.
  for (;;) {
    // send rather than write: a descriptor that is no CAN socket must not raise SIGPIPE.
    const ssize_t written = ::send(fd, &frame, sizeof(frame), MSG_NOSIGNAL);
    if (written == static_cast<ssize_t>(sizeof(frame))) {
      status_ = 0;
      return true;
    }
    int err = written < 0 ? errno : EIO;  // a CAN socket never writes part of a frame
    if (err == EINTR) {
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) {
        continue;
      }
      err = errno;
    }
    const boost::system::error_code error(err, boost::system::system_category());
    // While the bus is lost every send fails alike (the box polls hundreds of loops
    // until their devices time out): the loss has had its line.
    const log4cpp::Priority::Value priority = loss_.IsLost() ? log4cpp::Priority::DEBUG : log4cpp::Priority::ERROR;
    OSTREL_LOG(log_, priority,
               "AsyncWriteFailed to sent can-frame: (" << error.value() << ") -> " << error.message());
    status_ = 1;
    return false;
  }
}

int SocketCanIO::GetStatus() { return loss_.IsLost() ? 1 : status_.load(); }

bool SocketCanIO::IsBusLost() const { return loss_.IsLost(); }

void SocketCanIO::ClearRegisteredCallbacks() {
  if (!callbacks_.Clear(log_)) {
    status_ = 1;
  }
}

std::string SocketCanIO::CanErrorStr(unsigned int error_id) { return canio::CanErrorText(error_id); }

}  // namespace platform
