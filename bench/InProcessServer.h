#pragma once
// What the in-process benchmarks share: a CAN port fed by calls, a counting
// Graphite stand-in, and a device
// manager with discovered, saved (CONNECTED) devices on that port.
//
// Threads: everything here runs on the thread that plays the server's event loop.

#include <linux/can.h>

#include <boost/asio/io_service.hpp>
#include <cstdint>
#include <cstring>
#include <log4cpp/Category.hh>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/fieldbus/CanBus.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "domain/devices/ILogClient.h"
#include "platform/can/CanPortCommon.h"
#include "platform/can/ICanBusIO.h"
#include "platform/ProgramOptions.h"
#include "BenchFrames.h"
#include "simulator/DeviceWire.h"

namespace bench {

// A CAN port whose "reception" is a call: does per frame what SocketCanIO's read
// handler does once the kernel has delivered 16 bytes. Single-threaded use only.
class InjectingPort : public platform::ICanBusIO {
 public:
  bool Open() override { return true; }
  bool Close() override { return true; }
  bool AsyncRead(ReadCallback callback) override {
    return callbacks_.Add(log_, std::move(callback));
  }
  bool AsyncWrite(CanMessageRaw) override {
    ++written_;
    return true;
  }
  int GetStatus() override { return 0; }

  void Inject(const struct can_frame& frame) {
    // One frame per read: the ports deliver a read's frames together, so this is
    // the costliest case.
    platform::canio::FrameDelivery delivery(log_, callbacks_);
    delivery.Deliver(frame, sizeof(frame));
  }
  uint64_t Written() const { return written_; }

 private:
  log4cpp::Category& log_ = log4cpp::Category::getInstance("SocketCanIO");
  platform::canio::ReadCallbacks callbacks_;
  uint64_t written_ = 0;
};

// Counts what the control loops would send to Graphite.
class CountingLogClient : public domain::ILogClient {
 public:
  void SendData(const std::string&, const std::string&, const boost::posix_time::ptime&) override { ++values; }
  void SendData(const std::string&, int, const boost::posix_time::ptime&) override { ++values; }
  void SendData(const std::string&, unsigned int, const boost::posix_time::ptime&) override { ++values; }
  void SendData(const std::string&, const float&, const boost::posix_time::ptime&) override { ++values; }
  uint64_t values = 0;
};

// The server's bus service and device manager on an InjectingPort, with devices
// 1..126 and 0 (as many as asked) discovered from alive messages and saved once.
struct InProcessServer {
  boost::asio::io_service io;
  std::shared_ptr<InjectingPort> port = std::make_shared<InjectingPort>();
  std::shared_ptr<domain::CanBus> bus;
  std::shared_ptr<CountingLogClient> log_client = std::make_shared<CountingLogClient>();
  domain::DeviceManager::Ptr manager;

  InProcessServer(unsigned devices, unsigned loops, const std::string& errlist_dir) {
    bus = domain::CanBus::Create(platform::ProgramOptions::Create(), port);
    if (!bus->Start()) throw std::runtime_error("bus service did not start");
    manager = domain::DeviceManager::Create("devicemanager", [] {}, bus, io, log_client, errlist_dir);
    for (unsigned d = 0; d < devices; ++d) port->Inject(AliveFrame(AddressOf(d), loops));
    io.poll();
    manager->Save();
    unsigned loops_found = 0;
    const auto found = manager->GetDeviceList()->GetDevices();
    for (const auto& device : found) loops_found += device->GetInfo().num_control_loops;
    if (found.size() < devices || loops_found != devices * loops) {
      throw std::runtime_error("expected " + std::to_string(devices) + " devices with " +
                               std::to_string(devices * loops) + " loops, found " + std::to_string(found.size()) +
                               " devices, " + std::to_string(loops_found) + " loops");
    }
  }
  ~InProcessServer() {
    manager.reset();
    bus->Stop();
  }
};

}  // namespace bench
