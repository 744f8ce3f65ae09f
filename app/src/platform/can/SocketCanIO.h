#pragma once

#include <linux/can.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/can/ICanBusIO.h"
#include "platform/can/PacedReads.h"
#include "platform/can/ReadCallbacks.h"
#include "platform/can/ReceiveBatch.h"
#include "util/FileDescriptor.h"

namespace log4cpp {
class Category;
}

namespace platform {

// The raw CAN port on Linux SocketCAN: a CAN_RAW socket bound to one interface,
// read asynchronously on the server's io_service: once the socket is readable,
// every frame waiting is taken with one system call; while the bus is busy the
// port reads on a short timer instead (canio::ReadPacer).
//
// Threads: the read handler and the callbacks it calls run on the io_service
// thread; AsyncWrite runs on the caller's thread (event loop or web worker);
// Open and Close may come from either. The state mutex guards the descriptor
// number and the stream descriptor object that owns it (held briefly, also by the read handler
// while it takes the waiting frames and re-arms). The write mutex is held across a write and by Open and
// Close, so a descriptor is never released under a write, while a blocked
// write never holds up the read loop. Lock order: write mutex, state mutex.
class SocketCanIO : public ICanBusIO, public std::enable_shared_from_this<SocketCanIO>, private boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<SocketCanIO>;

  // An empty interface name gives an empty pointer. Opens nothing.
  static Ptr Create(const std::string& itf_name, boost::asio::io_service& io);

  ~SocketCanIO() override;

  bool Open() override;
  bool Close() override;
  bool AsyncRead(ReadCallback callback) override;
  bool AsyncWrite(CanMessageRaw message) override;
  int GetStatus() override;

  void ClearRegisteredCallbacks();

  static std::string CanErrorStr(unsigned int error_id);

 protected:
  SocketCanIO(const std::string& itf_name, boost::asio::io_service& io);

  // Open's last steps on a descriptor that is already set up: hand it to the
  // asio stream and start the read loop. Takes ownership of fd in every case.
  // Lets tests drive the read and write paths over a socket pair where the
  // kernel has no CAN.
  bool StartOnDescriptor(int fd);

 private:
  // Takes the state mutex; a closed port logs that it is not open.
  bool IsOpenElseLog();
  bool OpenLocked();
  bool CloseLocked();
  bool FailOpenLocked();
  // Hands fd to the stream, which owns it from then on, and starts reading.
  bool AssignAndStartLocked(util::UniqueFd fd);
  void StartReadLocked();
  // What reads next on the current socket (a lambda: no allocation per read;
  // defined before its uses in the .cpp).
  auto ReadHandlerLocked();
  // The read handler, once the socket is readable or its time has come: takes
  // the waiting frames.
  void OnReadable(uint64_t generation, boost::system::error_code error);

  log4cpp::Category& log_;
  int socket_;  // the descriptor, -1 while closed; stream_ owns it unless reads are paced; state mutex
  const std::string itf_name_;
  boost::asio::posix::stream_descriptor stream_;  // state mutex
  canio::PacedReads<boost::asio::posix::stream_descriptor> reads_;  // state mutex
  canio::ReadCallbacks callbacks_;  // guarded by its own mutex
  std::mutex read_mutex_;
  std::unique_ptr<canio::ReceiveBatch> batch_;  // read mutex
  std::atomic<int> status_;
  std::mutex state_mutex_;
  std::mutex write_mutex_;
  // Counts opens, so a read completing after Close (or after Close and a new
  // Open) does not re-arm itself on the next socket. State mutex.
  uint64_t generation_;
};

}  // namespace platform
