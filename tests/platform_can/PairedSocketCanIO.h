#pragma once
// SocketCanIO with its descriptor-level entry opened up, so tests can run its
// read and write paths over a socket pair where the kernel has no CAN.

#include <boost/asio/io_service.hpp>
#include <memory>
#include <string>

#include "platform/can/SocketCanIO.h"

class PairedSocketCanIO : public platform::SocketCanIO {
 public:
  static std::shared_ptr<PairedSocketCanIO> Create(const std::string& name, boost::asio::io_service& io) {
    return std::shared_ptr<PairedSocketCanIO>(new PairedSocketCanIO(name, io));
  }
  using platform::SocketCanIO::StartOnDescriptor;

 private:
  PairedSocketCanIO(const std::string& name, boost::asio::io_service& io) : platform::SocketCanIO(name, io) {}
};
