// Synchronous exchanges whose responses arrive just as they time out, while other
// threads register, disconnect and send, and io_service callbacks do the same.
// Meant to run under ThreadSanitizer; it also guards against the exchange and the
// receive path deadlocking on each other.

#include <gtest/gtest.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <future>
#include <thread>

#include "BusTestSupport.h"
#include "LogCapture.h"
#include "domain/fieldbus/CanBus.h"

using testsupport::FakeCanPort;
using bustest::MakeRaw;
using bustest::Raw;
using domain::CanBus;
using Msg = domain::QuendoFieldBusMessage;

namespace {

// The using-declaration in the public section lets the test call SetExchangeTimeout, so that 180
// exchanges can time out within seconds.
class ShortTimeoutBus : public CanBus {
 public:
  using CanBus::CanBus;
  using CanBus::SetExchangeTimeout;
};

constexpr int kTimeoutMs = 20;

}  // namespace

TEST(CanBusStress, ResponsesRacingTheTimeout) {
  boost::asio::io_service io;
  // Keeps io.run() from returning while nothing is pending; it must exist before the thread below
  // starts.
  auto work = std::make_unique<boost::asio::io_service::work>(io);
  auto port = std::make_shared<FakeCanPort>(io);
  auto bus = std::make_shared<ShortTimeoutBus>(std::make_shared<testsupport::FakeOptions>(), port);
  bus->SetExchangeTimeout(std::chrono::milliseconds(kTimeoutMs));
  ASSERT_TRUE(bus->Start());
  std::thread io_thread([&io] { io.run(); });

  // The device answers each quick-info request after about the exchange's timeout,
  // sometimes twice, and first repeats its answer to the previous request.
  std::atomic<unsigned> writes{0};
  std::atomic<uint32_t> previous_response{0};
  port->SetOnWrite([&](const Raw& frame) {
    const Msg request(frame.identifier, frame.data, frame.length);
    // The relay and the churn thread send identifiers 1 and 2, which lack the request bit 0x80.
    // Answering them would feed the relay its own traffic.
    if (request.GetDirection() != Msg::REQUEST) {
      return;
    }
    const unsigned n = writes.fetch_add(1);
    Msg response = request;
    response.SetDirection(Msg::RESPONSE);
    const uint16_t id = request.GetIdentifier();
    // The payload is the request's identifier, low byte first: 1001 is 0x03E9 and gives {0xE9,
    // 0x03}. The mask keeps the 29 identifier bits that MakeRaw frames carry.
    const Raw answer = MakeRaw(response.GetIdentifierRaw() & 0x1FFFFFFF,
                               {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    // Zero means there is no earlier answer yet. The repeated frame carries 0xEE 0xEE, which no
    // request here has as its identifier, so accepting it would fail the data check below.
    const uint32_t stale = previous_response.exchange(answer.identifier);
    if (stale != 0) {
      port->Deliver(MakeRaw(stale, {0xEE, 0xEE}));
    }
    // Runs from 17 to 23 ms around the 20 ms limit: n = 0 gives 17, n = 3 gives 20 and n = 6 gives
    // 23.
    const int delay_ms = kTimeoutMs - 3 + static_cast<int>(n % 7);
    // The handler holds the timer's shared_ptr, since destroying the timer would cancel the wait.
    auto timer = std::make_shared<boost::asio::deadline_timer>(io, boost::posix_time::milliseconds(delay_ms));
    timer->async_wait([timer, port, answer, n](const boost::system::error_code&) {
      port->Deliver(answer);
      if (n % 3 == 0) {
        port->Deliver(answer);
      }
    });
  });

  // io_service callbacks that send, re-register and disconnect themselves.
  std::atomic<int> io_callbacks{0};
  std::function<void()> register_relay = [&] {
    // The uuid is known only once AsyncReceiveAll returns, so the callback reads it through shared
    // storage that outlives this call.
    auto self = std::make_shared<boost::uuids::uuid>();
    *self = bus->AsyncReceiveAll([&, self](Msg m) {
      ++io_callbacks;
      if (m.GetDirection() == Msg::RESPONSE && m.GetData().size() == 2 && m.GetData()[0] == 0xEE) {
        bus->DisconnectCb(*self);
        register_relay();
        bus->AsyncSend(Msg(0x00000001, nullptr, 0));
      }
    });
  };
  register_relay();

  std::atomic<bool> exchanging{true};
  auto churn = std::async(std::launch::async, [&] {
    int registrations = 0;
    while (exchanging) {
      // Alternates between devices 1 and 2, the same ones the exchanges use, so both sides change
      // the same registrations.
      const auto id = bus->AsyncReceiveByID(static_cast<unsigned char>(1 + registrations % 2), [](Msg) {});
      bus->AsyncSend(Msg(0x00000002, nullptr, 0));
      (void)bus->GetStatus();
      bus->DisconnectCb(id);
      ++registrations;
      std::this_thread::yield();
    }
    return registrations;
  });

  constexpr int kThreads = 3;
  constexpr int kExchanges = 60;
  std::vector<std::future<std::pair<int, int>>> exchangers;
  for (int t = 0; t < kThreads; ++t) {
    exchangers.push_back(std::async(std::launch::async, [&, t] {
      int answered = 0, failed = 0;
      for (int i = 0; i < kExchanges; ++i) {
        Msg request;
        request.SetIDType(Msg::PROCESS_DATA_OBJECT);
        // Keeps identifiers distinct across threads: 1 to 60, 1001 to 1060 and 2001 to 2060. An
        // answer with the wrong identifier therefore belongs to another exchange.
        request.SetIdentifier(static_cast<unsigned short>(1 + t * 1000 + i));
        request.SetDirection(Msg::REQUEST);
        request.SetDeviceID(static_cast<unsigned char>(1 + t % 2));
        request.SetControlLoop(static_cast<unsigned char>(i % 4));
        request.SetData({});
        const Msg result = bus->SyncSendAndReceive(request);
        // Covers a missing answer as well as giving up while another thread's exchange holds the
        // bus.
        if (!result.IsValid()) {
          ++failed;
          continue;
        }
        ++answered;
        // Only this exchange's own answer may come back, never a late or stale one.
        EXPECT_EQ(result.GetIdentifier(), request.GetIdentifier());
        EXPECT_EQ(result.GetDeviceID(), request.GetDeviceID());
        EXPECT_EQ(result.GetDirection(), Msg::RESPONSE);
        EXPECT_EQ(result.GetData(), (std::vector<uint8_t>{static_cast<uint8_t>(request.GetIdentifier()),
                                                          static_cast<uint8_t>(request.GetIdentifier() >> 8)}));
      }
      return std::make_pair(answered, failed);
    }));
  }

  int answered = 0, failed = 0;
  for (auto& e : exchangers) {
    const auto counts = e.get();
    answered += counts.first;
    failed += counts.second;
  }
  // Must come before churn.get(), because the churn loop ends only on this flag.
  exchanging = false;
  const int registrations = churn.get();
  // How the 180 exchanges split depends on timing, so only the sum is checked and the split is
  // recorded.
  EXPECT_EQ(answered + failed, kThreads * kExchanges);
  RecordProperty("answered", answered);
  RecordProperty("timed_out", failed);
  RecordProperty("churn_registrations", registrations);

  // Let the last answers land, then check that no exchange left its callback behind.
  {
    std::promise<void> later;
    // 80 ms is well past the longest answer delay of 23 ms.
    boost::asio::deadline_timer settle(io, boost::posix_time::milliseconds(4 * kTimeoutMs));
    settle.async_wait([&later](const boost::system::error_code&) { later.set_value(); });
    later.get_future().wait();
  }
  {
    LogCapture log("CanBus", log4cpp::Priority::DEBUG);
    // One frame for each device used above. The relay is still registered, but all-messages
    // callbacks do not write the "Executing callback" line, so a count above zero means a leftover
    // device callback.
    port->Deliver(MakeRaw(0x04000001));
    port->Deliver(MakeRaw(0x04000002));
    std::promise<void> drained;
    io.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(log.CountStartingWith("DEBUG", "Got RESPONSE -> "), 0u);
    EXPECT_EQ(log.CountStartingWith("DEBUG", "Executing callback with id "), 0u);
  }

  work.reset();
  io.stop();
  // The join has to precede the end of the scope, as handlers use the bus, the port and the relay
  // by reference.
  io_thread.join();
  EXPECT_GT(io_callbacks.load(), 0);
}
