#pragma once

#include <linux/can.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/can/BusLoss.h"
#include "platform/can/EmulatedBusPeers.h"
#include "platform/can/ICanBusIO.h"
#include "platform/can/PacedReads.h"
#include "platform/can/ReadCallbacks.h"
#include "platform/can/ReceiveBatch.h"

namespace log4cpp {
class Category;
}

namespace platform {

// A raw CAN port on an emulated bus, for machines whose kernel has no
// SocketCAN. Same contract as SocketCanIO (filtering, logging, status).
//
// The bus is a directory. Every node binds its own AF_UNIX datagram socket in
// it, named "*.sock"; a frame is 16 bytes laid out as Linux `struct can_frame`
// in host byte order, and a datagram carries 1 to kMaxFramesPerDatagram of
// them back to back, sent to every other node's socket. A node sends together
// what it has waiting, never holding a frame back for company: a kernel queue
// of AF_UNIX datagrams holds only net.unix.max_dgram_qlen + 1 (11 by default),
// far fewer frames than a SocketCAN socket's receive buffer, and one frame per
// datagram would make a busy bus overflow its readers and cost them a wake-up
// per handful of frames.
// A node whose socket refuses is gone and its file is removed; a node whose
// queue stays full for kPeerFullWaitMs loses the datagram (as an overflowing
// CAN controller would) and later ones that find it still full are dropped
// without waiting, so one stuck reader never slows the bus down.
//
// Once the socket is readable, every datagram waiting is taken with one system
// call; while the bus is busy the port reads on a short timer instead, paced
// by the depth of its socket's receive queue (canio::ReadPacer).
//
// The bus is lost (canio::BusLoss) as on SocketCAN: when a read fails, and when an
// error frame on the bus reports bus-off, until one reports the controller's restart
// or frames arrive again.
// After a failed read the port tries its socket every kCheckPeriod (250 ms) and reads
// again once the socket takes a read without an error; a datagram socket has no link
// whose state could be asked.
//
// Threads: the read handler and the callbacks run on the io_service thread.
// AsyncWrite only queues the frame (under the send mutex, which serialises it
// with Open and Close); a writer thread of the port, running while it is open,
// owns the peer list and sends each queued frame to every other node. So a
// node whose queue is full delays that thread, never the caller: the event
// loop that writes also reads, and must keep reading while a slow node drains
// (on a real bus no sender waits for a receiver either). Close sends what is
// queued, then stops the writer. Lock order: send mutex, state mutex, queue
// mutex. The state mutex also guards the bus loss; the link check runs on the
// io_service thread and takes only the state mutex. Callbacks may call AsyncWrite.
class EmulatedCanIO : public ICanBusIO,
                      public std::enable_shared_from_this<EmulatedCanIO>,
                      private boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<EmulatedCanIO>;

  // How long one frame waits at most for peers whose receive queue is full.
  static constexpr int kPeerFullWaitMs = 50;
  // Frames one datagram carries at most.
  static constexpr std::size_t kMaxFramesPerDatagram = 64;
  // Frames that may wait for the writer thread; more are refused, as a CAN
  // controller's full transmit queue refuses them.
  static constexpr std::size_t kSendQueueFrames = 1024;

  // An empty directory name gives an empty pointer. Opens nothing.
  static Ptr Create(const std::string& bus_dir, boost::asio::io_service& io);

  ~EmulatedCanIO() override;

  // Creates the bus directory if needed and joins the bus.
  bool Open() override;
  // Leaves the bus: the node's socket file is removed.
  bool Close() override;
  bool AsyncRead(ReadCallback callback) override;
  // Queues the frame for every other node; the identifier word goes out as
  // given (flags included), so standard and error frames can be sent too.
  // False when the port cannot be opened, the length is invalid or the send
  // queue is full.
  bool AsyncWrite(CanMessageRaw message) override;
  int GetStatus() override;
  bool IsBusLost() const override;

  void ClearRegisteredCallbacks();

  const std::string& GetBusDir() const { return bus_dir_; }
  // The node's socket file while open, else empty.
  std::string GetSocketPath();

 private:
  EmulatedCanIO(const std::string& bus_dir, boost::asio::io_service& io);

  // Takes the state mutex; a closed port logs that it is not open.
  bool IsOpenElseLog();
  bool OpenLocked();
  bool FailOpenLocked();
  void ReleaseLocked();
  void StartReadLocked();
  // What reads next on the current socket (a lambda: no allocation per read;
  // defined before its uses in the .cpp).
  auto ReadHandlerLocked();
  // The read handler, once the socket is readable or its time has come: takes
  // the waiting datagrams.
  void OnReadable(uint64_t generation, boost::system::error_code error);
  void StartLinkChecksLocked();
  // The timer's handler after a failed read: reads again once the socket does.
  void OnLinkCheck(uint64_t generation, boost::system::error_code error);
  // After a read of frames frames from the socket of generation that told of a
  // bus-off or its end, or came while the bus was lost.
  void OnReadReport(uint64_t generation, const canio::BusLoss::ReadReport& report, unsigned frames);
  bool StartWriterLocked();
  void StopWriterLocked();
  void WriterLoop();
  void SendToAllPeers(const struct can_frame* frames, std::size_t count);

  log4cpp::Category& log_;
  const std::string bus_dir_;

  // State mutex
  int fd_;                 // bound socket, -1 while closed; socket_ owns it unless reads are paced
  std::string own_name_;   // file name of our socket inside the bus directory
  boost::asio::local::datagram_protocol::socket socket_;
  uint64_t generation_;    // counts opens; a read of an earlier socket never re-arms
  canio::PacedReads<boost::asio::local::datagram_protocol::socket> reads_;
  canio::BusLoss loss_;

  // Writer thread while it runs; otherwise send and state mutex
  canio::EmulatedBusPeers peers_;

  // Send and state mutex
  std::thread writer_;

  // Queue mutex
  std::deque<struct can_frame> queue_;
  bool writer_stop_;
  std::condition_variable queue_cv_;
  std::mutex queue_mutex_;

  canio::ReadCallbacks callbacks_;  // guarded by its own mutex
  std::mutex read_mutex_;
  std::unique_ptr<canio::ReceiveBatch> batch_;  // read mutex
  std::mutex send_mutex_;
  std::mutex state_mutex_;
  std::atomic<int> status_;
};

}  // namespace platform
