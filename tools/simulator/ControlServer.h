#pragma once

// Line-based control of the simulator on a Unix stream socket: each line a client
// sends is run by the handler on the io_service thread, and the handler's reply is
// written back. Any number of clients may be connected.

#include <boost/asio.hpp>
#include <functional>
#include <memory>
#include <string>

namespace devsim {

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;

  // Throws std::runtime_error when the socket cannot be set up. A stale socket file
  // at path is replaced; any other file there is left alone and refused.
  ControlServer(boost::asio::io_service& io, std::string path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  class Session;
  void Accept();

  std::string path_;
  Handler handler_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
};

}  // namespace devsim
