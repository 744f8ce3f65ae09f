#pragma once
// What the in-process benchmarks share: a device manager with discovered, saved
// (CONNECTED) devices on the tests' CAN port double, whose "reception" is a call
// (FakeCanPort::Inject: per frame what SocketCanIO's read handler does once the
// kernel has delivered 16 bytes), and the tests' log client double standing in for
// Graphite.
//
// Threads: everything here runs on the thread that plays the server's event loop.

#include <boost/asio/io_service.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "BenchFrames.h"
#include "FakeCanPort.h"
#include "FakeLogClient.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "platform/ProgramOptions.h"
#include "simulator/DeviceWire.h"

namespace bench {

// The server's bus service and device manager on a FakeCanPort, with devices
// 1..126 and 0 (as many as asked) discovered from alive messages and saved once.
struct InProcessServer {
  boost::asio::io_service io;
  std::shared_ptr<testsupport::FakeCanPort> port = std::make_shared<testsupport::FakeCanPort>();
  std::shared_ptr<domain::CanBus> bus;
  std::shared_ptr<testsupport::FakeLogClient> log_client = std::make_shared<testsupport::FakeLogClient>();
  domain::DeviceManager::Ptr manager;

  // loop_observer: told of every quick info, as the application's observers are.
  InProcessServer(unsigned devices, unsigned loops, const std::string& errlist_dir,
                  domain::ILoopObserver::Ptr loop_observer = nullptr) {
    bus = domain::CanBus::Create(platform::ProgramOptions::Create(), port);
    if (!bus->Start()) throw std::runtime_error("bus service did not start");
    manager = domain::DeviceManager::Create("devicemanager", [] {}, bus, io, log_client, errlist_dir,
                                            std::move(loop_observer));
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
