#pragma once
// How a CAN port waits for its socket and reads it: the read handler it
// re-arms, and the pacing of its reads on the port's asio handle.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/can/ReadPacer.h"

namespace platform {
namespace canio {

// A port's read handler for its current socket (or its link check, which has the
// same shape). It holds the port weakly: a pending wait must not keep a dropped
// port alive, and the cancelled wait then finds it gone. The generation (the
// port's count of opens) lets the handler tell a read of an earlier socket.
template <typename Port>
auto ReadHandlerFor(std::weak_ptr<Port> port, uint64_t generation,
                    void (Port::*on_readable)(uint64_t, boost::system::error_code)) {
  return [port, generation, on_readable](const boost::system::error_code& error) {
    if (auto self = port.lock()) {
      ((*self).*on_readable)(generation, error);
    }
  };
}

// Takes a port's descriptor out of the event loop and puts it back, for the
// two kinds of asio handle the ports read with.
inline int DetachFromLoop(boost::asio::local::datagram_protocol::socket& socket,
                          boost::system::error_code& error) {
  return socket.release(error);
}
inline int DetachFromLoop(boost::asio::posix::stream_descriptor& stream, boost::system::error_code& error) {
  error = {};
  return stream.release();
}
inline void AttachToLoop(boost::asio::local::datagram_protocol::socket& socket, int fd,
                         boost::system::error_code& error) {
  socket.assign(boost::asio::local::datagram_protocol(), fd, error);
}
inline void AttachToLoop(boost::asio::posix::stream_descriptor& stream, int fd, boost::system::error_code& error) {
  stream.assign(fd, error);
}

// Carries out a ReadPacer's decisions on a port's asio handle. While reads are
// paced the descriptor is out of the event loop (the handle holds none, the
// port closes it itself): a registered descriptor would wake the loop for
// every frame, waited for or not.
//
// Threads: the port's state mutex guards it (Open, Close and the read handler).
template <typename Handle>
class PacedReads {
 public:
  explicit PacedReads(boost::asio::io_context& io) : timer_(io), pacer_(1) {}

  // For a socket opened anew whose receive queue holds capacity datagrams.
  void Start(unsigned capacity) {
    pacer_ = ReadPacer(capacity);
    detached_ = false;
  }
  // For a socket being closed. True when the descriptor is out of the event
  // loop, so that the port has to close it itself.
  bool Stop() {
    timer_.cancel();
    const bool detached = detached_;
    detached_ = false;
    return detached;
  }

  // Waits until handle is readable, then calls read(error).
  template <typename Read>
  void WaitReadable(Handle& handle, Read read) {
    handle.async_wait(Handle::wait_read, std::move(read));
  }

  // After a read that took datagrams carrying frames from fd; read(error)
  // reads again. Returns false when the descriptor could not be put back into
  // the event loop (reads then go on by timer).
  template <typename Read>
  bool AfterRead(unsigned datagrams, unsigned frames, Handle& handle, int fd, Read read) {
    ReadPacer::Decision decision = pacer_.AfterRead(ReadPacer::Clock::now(), datagrams, frames);
    bool attached = true;
    if (decision.next == ReadPacer::Next::kReadLater && !detached_) {
      boost::system::error_code error;
      DetachFromLoop(handle, error);
      detached_ = !error;
      if (error) {
        decision.next = ReadPacer::Next::kWaitReadable;
      }
    } else if (decision.next == ReadPacer::Next::kWaitReadable && detached_) {
      boost::system::error_code error;
      AttachToLoop(handle, fd, error);
      if (error) {
        attached = false;
        decision = {ReadPacer::Next::kReadLater, ReadPacer::kMaxPause};
      } else {
        detached_ = false;
      }
    }
    switch (decision.next) {
      case ReadPacer::Next::kWaitReadable:
        WaitReadable(handle, std::move(read));
        break;
      case ReadPacer::Next::kReadNow:
        boost::asio::post(timer_.get_executor(), [read] { read(boost::system::error_code()); });
        break;
      case ReadPacer::Next::kReadLater:
        // Cancelled means closed: no read, and no error to report.
        timer_.expires_after(decision.pause);
        timer_.async_wait([read](const boost::system::error_code& error) {
          if (!error) {
            read(error);
          }
        });
        break;
    }
    return attached;
  }

 private:
  boost::asio::steady_timer timer_;
  ReadPacer pacer_;
  bool detached_ = false;
};

}  // namespace canio
}  // namespace platform
