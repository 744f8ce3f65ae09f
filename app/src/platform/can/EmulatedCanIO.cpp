#include "platform/can/EmulatedCanIO.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <log4cpp/Category.hh>
#include <random>
#include <system_error>

#include "platform/can/FrameDelivery.h"
#include "platform/can/OutgoingFrame.h"
#include "util/BoxCounters.h"
#include "util/FileDescriptor.h"
#include "util/Log.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrameBytes = sizeof(struct can_frame);
// The kernel's own default for the setting below.
constexpr unsigned kDefaultDatagramQueue = 10;

// Datagrams a socket created now can hold in its receive queue: the kernel
// takes the limit from this network namespace's setting when the socket is
// created, and refuses more once the queue is longer than the limit.
unsigned ReceiveQueueFrames() {
  unsigned limit = kDefaultDatagramQueue;
  if (FILE* file = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "re")) {
    if (std::fscanf(file, "%u", &limit) != 1) {
      limit = kDefaultDatagramQueue;
    }
    std::fclose(file);
  }
  return limit + 1;
}

// Frames in the received datagram at index; 0 when it is none of the bus's
// (empty, cut short, not whole frames, or longer than the bus allows).
unsigned FramesIn(const canio::ReceiveBatch& batch, unsigned index) {
  const std::size_t bytes = batch.Length(index);
  if (batch.Truncated(index) || bytes == 0 || bytes % kFrameBytes != 0) {
    return 0;
  }
  return static_cast<unsigned>(bytes / kFrameBytes);
}

// Unique among the nodes of this process and, by pid and a random part,
// among all processes on the bus.
std::string MakeNodeName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  char name[64];
  std::snprintf(name, sizeof(name), "%ld-%u-%08x", static_cast<long>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned>(random()));
  return name;
}

}  // namespace

EmulatedCanIO::Ptr EmulatedCanIO::Create(const std::string& bus_dir, boost::asio::io_service& io) {
  if (bus_dir.empty()) {
    return Ptr();
  }
  return Ptr(new EmulatedCanIO(bus_dir, io));
}

EmulatedCanIO::EmulatedCanIO(const std::string& bus_dir, boost::asio::io_service& io)
    : log_(log4cpp::Category::getInstance("EmulatedCanIO")),
      bus_dir_(bus_dir),
      fd_(-1),
      socket_(io),
      generation_(0),
      reads_(io),
      loss_(io),
      peers_(log_, bus_dir_),
      writer_stop_(false),
      batch_(std::make_unique<canio::ReceiveBatch>(kMaxFramesPerDatagram * kFrameBytes)),
      status_(0) {
  util::ScopeTrace trace(log_, "EmulatedCanIO");
}

EmulatedCanIO::~EmulatedCanIO() {
  // No other holder is left: leave the bus quietly.
  callbacks_.Clear(log_);
  ReleaseLocked();
}

std::string EmulatedCanIO::GetSocketPath() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return fd_ >= 0 ? bus_dir_ + "/" + own_name_ : std::string();
}

bool EmulatedCanIO::Open() {
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  return OpenLocked();
}

// Called with the send and the state mutex held.
bool EmulatedCanIO::OpenLocked() {
  if (fd_ >= 0) {
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "Interface '" << bus_dir_ << "' is already open!");
    status_ = 0;
    return true;
  }
  OSTREL_LOG(log_, log4cpp::Priority::INFO, "Opening interface '" << bus_dir_ << "'");

  boost::system::error_code dir_error;
  boost::filesystem::create_directories(bus_dir_, dir_error);
  if (dir_error) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Open: Cannot create bus directory '" << bus_dir_ << "': " << dir_error.message());
    return FailOpenLocked();
  }

  own_name_ = MakeNodeName();
  const std::string final_path = bus_dir_ + "/" + own_name_ + canio::EmulatedBusPeers::kSocketSuffix;
  const std::string bind_path = bus_dir_ + "/" + own_name_ + ".bind";
  struct sockaddr_un address;
  if (!canio::EmulatedBusPeers::MakeAddress(bind_path, &address)) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Open: Bus directory path is too long for a socket: '" << bus_dir_ << "'");
    return FailOpenLocked();
  }

  // Until the asio socket takes it, every failed step below closes it with its owner.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    const int err = errno;
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "Cannot create bus socket! Errno: " << err);
    return FailOpenLocked();
  }
  if (::bind(fd.Get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) < 0) {
    const int err = errno;
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Error Binding to socket:  '" << bind_path << "': " << std::strerror(err));
    return FailOpenLocked();
  }
  // Bound first under a name no sender looks at, then renamed: a node is never
  // visible before it can receive.
  if (::rename(bind_path.c_str(), final_path.c_str()) < 0) {
    const int err = errno;
    ::unlink(bind_path.c_str());
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Open: Cannot publish socket '" << final_path << "': " << std::strerror(err));
    return FailOpenLocked();
  }
  own_name_ += canio::EmulatedBusPeers::kSocketSuffix;

  peers_.Join(own_name_);

  boost::system::error_code error;
  socket_.assign(boost::asio::local::datagram_protocol(), fd.Get(), error);
  if (error) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "Error assigning socket to asynchronous I/O stream:  " << error.message());
    return FailOpenLocked();
  }
  fd_ = fd.Release();  // the asio socket closes it from now on
  ++generation_;
  reads_.Start(ReceiveQueueFrames());
  StartReadLocked();
  if (!StartWriterLocked()) {
    return FailOpenLocked();
  }
  status_ = 0;
  return true;
}

bool EmulatedCanIO::FailOpenLocked() {
  ReleaseLocked();
  status_ = 1;
  return false;
}

// Leaves the bus: our socket file first, so senders stop finding us, then the
// sockets. Safe to call in any state, also from a half-done Open (whose socket
// is still held by Open and closes with it).
void EmulatedCanIO::ReleaseLocked() {
  StopWriterLocked();
  if (!own_name_.empty()) {
    ::unlink((bus_dir_ + "/" + own_name_).c_str());
  }
  loss_.Clear();
  const bool detached = reads_.Stop();
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  } else if (detached && fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  own_name_.clear();
  peers_.Leave();
  ++generation_;
}

auto EmulatedCanIO::ReadHandlerLocked() {
  return canio::ReadHandlerFor(weak_from_this(), generation_, &EmulatedCanIO::OnReadable);
}

void EmulatedCanIO::StartReadLocked() { reads_.WaitReadable(socket_, ReadHandlerLocked()); }

void EmulatedCanIO::OnReadable(uint64_t generation, boost::system::error_code error) {
  using Outcome = canio::FrameDelivery::Outcome;
  std::lock_guard<std::mutex> read_lock(read_mutex_);
  if (error) {
    log_.info("OnReadSuccess Got 0 bytes.");
  }
  int count = 0;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    if (generation != generation_ || fd_ < 0) {
      // The wait that Close cancelled, or a socket closed since: it must not
      // mark a port reopened since as failed, and what waited went with it.
      return;
    }
    if (!error) {
      count = batch_->Receive(fd_);
      if (count < 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
        count = 0;
        log_.info("OnReadSuccess Got 0 bytes.");
      } else {
        unsigned frames = 0;
        for (int i = 0; i < count; ++i) {
          frames += FramesIn(*batch_, i);
        }
        // Re-armed before the frames are processed, so the wait for the next
        // ones is in place while callbacks run. A read error ends the loop
        // until the link check finds the socket reading again.
        if (!reads_.AfterRead(static_cast<unsigned>(count), frames, socket_, fd_, ReadHandlerLocked())) {
          log_.error("OnReadSuccess: Cannot wait for the bus socket, reading it by time");
        }
      }
    }
  }
  if (error) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "OnReadSuccess ERROR: (" << error.value() << ") -> " << error.message());
    status_ = 1;
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    if (generation == generation_ && fd_ >= 0) {
      loss_.Lose(log_, bus_dir_, canio::BusLoss::Cause::kLink,
                 error.message() + "; reading again once the socket does");
      StartLinkChecksLocked();
    }
    return;
  }

  if (count == 0) {
    return;
  }
  canio::BusLoss::ReadReport report;
  unsigned delivered = 0;  // frames of the datagrams before
  {
    canio::FrameDelivery delivery(log_, callbacks_);
    for (int i = 0; i < count; ++i) {
      const unsigned frames = FramesIn(*batch_, i);
      if (frames == 0) {
        util::Count(util::Counters().can_frames_malformed);
        OSTREL_DEBUG(log_, "OnReadSuccess: Ignoring datagram of " << (batch_->Truncated(i) ? "more than " : "")
                                                                  << batch_->Length(i) << " bytes, the bus carries 1 to "
                                                                  << kMaxFramesPerDatagram << " frames of "
                                                                  << kFrameBytes);
        continue;
      }
      for (unsigned f = 0; f < frames; ++f) {
        struct can_frame frame;
        std::memcpy(&frame, batch_->Data(i) + f * kFrameBytes, kFrameBytes);
        const Outcome outcome = delivery.Deliver(frame, kFrameBytes);
        if (outcome != Outcome::kPassed) {
          status_ = 1;
          report.Note(delivered + f, outcome);
        }
      }
      delivered += frames;
    }
  }
  // Once per read, not per frame: the frames' own path stays as it was.
  if (report.Told() || loss_.IsLost()) {
    OnReadReport(generation, report, delivered);
  }
}

void EmulatedCanIO::OnReadReport(uint64_t generation, const canio::BusLoss::ReadReport& report, unsigned frames) {
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  if (generation != generation_ || fd_ < 0) {
    return;
  }
  loss_.AfterRead(log_, bus_dir_, report, frames);
}

void EmulatedCanIO::StartLinkChecksLocked() {
  loss_.CheckLater(canio::ReadHandlerFor(weak_from_this(), generation_, &EmulatedCanIO::OnLinkCheck));
}

void EmulatedCanIO::OnLinkCheck(uint64_t generation, boost::system::error_code error) {
  if (error) {
    return;  // stopped: the port closed
  }
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  if (generation != generation_ || fd_ < 0 || loss_.CauseOfLoss() != canio::BusLoss::Cause::kLink) {
    return;
  }
  char byte = 0;
  if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    StartLinkChecksLocked();
    return;
  }
  if (!reads_.AfterRead(0, 0, socket_, fd_, ReadHandlerLocked())) {
    log_.error("OnReadSuccess: Cannot wait for the bus socket, reading it by time");
  }
  status_ = 0;
  loss_.Regain(log_, bus_dir_, "the socket reads again");
}

bool EmulatedCanIO::Close() {
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  if (fd_ < 0) {
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "Interface '" << bus_dir_ << "' is already closed!");
    status_ = 0;
    return true;
  }
  log_.info("Close: Closing bus socket");
  ReleaseLocked();
  status_ = 0;
  return true;
}

bool EmulatedCanIO::AsyncRead(ReadCallback callback) {
  const bool added = IsOpenElseLog() && callbacks_.Add(log_, std::move(callback));
  status_ = added ? 0 : 1;
  return added;
}

bool EmulatedCanIO::IsOpenElseLog() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (fd_ < 0) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "Interface '" << bus_dir_ << "' is not open!");
    return false;
  }
  return true;
}

bool EmulatedCanIO::AsyncWrite(CanMessageRaw message) {
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    if (fd_ < 0) {
      OSTREL_LOG(log_, log4cpp::Priority::ERROR, "Interface '" << bus_dir_ << "' is not open!");
      if (!OpenLocked()) {
        status_ = 1;
        return false;
      }
    }
  }
  struct can_frame frame;
  if (!canio::OutgoingFrame(log_, message, &frame)) {
    status_ = 1;
    return false;
  }
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    if (queue_.size() >= kSendQueueFrames) {
      OSTREL_LOG(log_, log4cpp::Priority::ERROR,
                 "AsyncWrite: Send queue full (" << kSendQueueFrames << " frames), frame dropped");
      status_ = 1;
      return false;
    }
    queue_.push_back(frame);
  }
  queue_cv_.notify_one();
  status_ = 0;
  return true;
}

// Send and state mutex held, the socket open.
bool EmulatedCanIO::StartWriterLocked() {
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    writer_stop_ = false;
  }
  try {
    writer_ = std::thread(&EmulatedCanIO::WriterLoop, this);
  } catch (const std::system_error& e) {
    OSTREL_LOG(log_, log4cpp::Priority::ERROR, "Open: Cannot start the writer thread: " << e.what());
    return false;
  }
  return true;
}

// Send and state mutex held (or no other holder left). Returns once what was
// queued has been sent; the writer needs neither mutex for that.
void EmulatedCanIO::StopWriterLocked() {
  if (!writer_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    writer_stop_ = true;
  }
  queue_cv_.notify_one();
  writer_.join();
}

void EmulatedCanIO::WriterLoop() {
  std::array<struct can_frame, kMaxFramesPerDatagram> frames;
  for (;;) {
    std::size_t count = 0;
    {
      std::unique_lock<std::mutex> queue_lock(queue_mutex_);
      queue_cv_.wait(queue_lock, [this] { return writer_stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // stopped, and everything queued has gone out
      }
      // What waits already goes out together: one datagram per peer instead
      // of one per frame. No frame waits for company.
      while (count < frames.size() && !queue_.empty()) {
        frames[count++] = queue_.front();
        queue_.pop_front();
      }
    }
    SendToAllPeers(frames.data(), count);
  }
}

// Writer thread.
void EmulatedCanIO::SendToAllPeers(const struct can_frame* frames, std::size_t count) {
  int error_number = 0;
  if (!peers_.Refresh(&error_number)) {
    const boost::system::error_code error(error_number, boost::system::system_category());
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "AsyncWriteFailed to sent can-frame: (" << error.value() << ") -> " << error.message());
    status_ = 1;
    return;
  }

  peers_.SendToAll(frames, count, Clock::now() + std::chrono::milliseconds(kPeerFullWaitMs));
}

int EmulatedCanIO::GetStatus() { return loss_.IsLost() ? 1 : status_.load(); }

bool EmulatedCanIO::IsBusLost() const { return loss_.IsLost(); }

void EmulatedCanIO::ClearRegisteredCallbacks() {
  if (!callbacks_.Clear(log_)) {
    status_ = 1;
  }
}

}  // namespace platform
