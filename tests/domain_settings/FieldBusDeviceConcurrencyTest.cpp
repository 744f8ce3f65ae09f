// The box node released on another thread while the io_service thread runs its alive
// cycle and delivers requests to it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <thread>
#include <vector>

#include "FakeFieldBus.h"
#include "domain/box/QuendoFieldBusDevice.h"

namespace {

using domain::QuendoFieldBusDevice;
using domain::QuendoFieldBusMessage;
using Bytes = std::vector<uint8_t>;

TEST(FieldBusDeviceConcurrency, ReleaseWhileRunning) {
  boost::asio::io_service io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto bus = std::make_shared<testsupport::FakeFieldBus>();

  QuendoFieldBusMessage request;
  request.SetIDType(QuendoFieldBusMessage::PROCESS_DATA_OBJECT);
  request.SetDirection(QuendoFieldBusMessage::REQUEST);
  request.SetIdentifier(QuendoFieldBusMessage::QUICK_INFO_IDENTIFIER);
  request.SetDeviceID(127);

  std::atomic<int> answered{0};
  std::atomic<int> alive_callbacks{0};
  for (int round = 0; round < 50; ++round) {
    const int answered_before = answered.load();
    const int alive_before = alive_callbacks.load();
    auto node = QuendoFieldBusDevice::Create(
        io, bus, 5, 2, 127, 1, 5, 0,
        [&](unsigned short, unsigned char, Bytes) {
          ++answered;
          return Bytes{1};
        },
        [&] { ++alive_callbacks; }, boost::posix_time::microseconds(200));
    // Requests arrive on the io_service thread, as the bus service dispatches them.
    for (int i = 0; i < 20; ++i) {
      io.post([bus, request] { bus->Deliver(request); });
    }
    // Each round sees the node alive and answering before it is released.
    while (answered.load() == answered_before || alive_callbacks.load() == alive_before) {
      std::this_thread::yield();
    }
    node.reset();
    for (int i = 0; i < 20; ++i) {
      io.post([bus, request] { bus->Deliver(request); });
    }
  }
  work.reset();
  loop.join();
  EXPECT_TRUE(bus->Registrations().empty());
  EXPECT_EQ(bus->Disconnected().size(), 50u);
}

}  // namespace
