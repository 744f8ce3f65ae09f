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

#include "platform/can/BusLoss.h"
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
// The port gets over the loss of its bus by itself (canio::BusLoss). A read that
// fails (the link went down: ifdown, ip link, an adapter unplugged; the interface
// went away) stops the reads, and every kCheckPeriod (250 ms) the port asks the
// kernel whether the interface is there and up. Once it is, the port reads again:
// on the same socket when the link went down and up (a CAN_RAW socket stays bound
// to it, and what came meanwhile waits in it), on a socket opened anew when the
// interface went away or the read failed otherwise. A bus-off reported in an error
// frame leaves the reads going and lasts until the controller reports its restart
// or frames arrive again (or the link goes down and up).
//
// Threads: the read handler, the link check and the callbacks run on the
// io_service thread; AsyncWrite runs on the caller's thread (event loop or web
// worker); Open and Close may come from either. The state mutex guards the
// descriptor number, the stream descriptor object that owns it and the bus loss
// (held briefly, also by the read handler while it takes the waiting frames and
// re-arms). The write mutex is held across a write and by Open, Close and the link
// check when it opens a new socket, so a descriptor is never released under a write,
// while a blocked write never holds up the read loop. Lock order: write mutex, state
// mutex.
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
  bool IsBusLost() const override;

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
  // A socket bound to the interface, with every error class asked for; an invalid
  // one and the reason (the line Open logs) when a step fails.
  util::UniqueFd BindSocket(int* ifindex, std::string* failure) const;
  bool CloseLocked();
  // Gives the socket up (the stream closes it, or the port while reads are paced).
  boost::system::error_code ReleaseSocketLocked();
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
  // A read of the current socket failed with error_number: the link check starts.
  void StartLinkChecksLocked(int error_number);
  // The timer's handler while the link is lost: reads again once it is up.
  void OnLinkCheck(uint64_t generation, boost::system::error_code error);
  // After a read of frames frames from the socket of generation that told of a
  // bus-off or its end, or came while the bus was lost.
  void OnReadReport(uint64_t generation, const canio::BusLoss::ReadReport& report, unsigned frames);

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
  // The interface the socket is bound to (0 for one given to StartOnDescriptor),
  // and the error of the read that lost the link. State mutex.
  int ifindex_ = 0;
  int read_error_ = 0;
  canio::BusLoss loss_;  // state mutex
};

}  // namespace platform
