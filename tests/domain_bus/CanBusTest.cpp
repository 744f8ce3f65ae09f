// The bus service against a fake raw port and a real io_service.

#include <gtest/gtest.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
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
using Outcome = FakeCanPort::Outcome;
using ExchangeOutcome = domain::Exchange::Outcome;
using Uuid = boost::uuids::uuid;

// Under AddressSanitizer, scribble over freed memory: a registry walk that steps on
// from an entry its callback has just erased then crashes instead of reading the
// stale node by luck (the tree walk itself lives in the uninstrumented libstdc++).
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096"; }

namespace {

// Makes SetExchangeTimeout callable from the tests; those that leave it alone run with the default
// of five seconds.
class TestBus : public CanBus {
 public:
  using CanBus::CanBus;
  using CanBus::SetExchangeTimeout;
};

// Nothing is dispatched until Receive runs the io_service, so callbacks run on the test thread and
// the tests need no locking.
class CanBusTest : public ::testing::Test {
 protected:
  // Each test begins with a started bus whose read callback is already registered at the port.
  void SetUp() override {
    port_ = std::make_shared<FakeCanPort>(io_);
    bus_ = std::make_shared<TestBus>(std::make_shared<testsupport::FakeOptions>(), port_);
    ASSERT_TRUE(bus_->Start());
  }

  // Delivers frames and runs the io_service on this thread until they are handled.
  void Receive(std::initializer_list<Raw> frames) {
    for (const auto& f : frames) {
      port_->Deliver(f);
    }
    // run() returns once no work is left and leaves the io_service stopped; without restart() a
    // second Receive would return without handling its frames.
    io_.restart();
    io_.run();
  }

  // Declared first so that it is destroyed last, after the port that was made with it.
  boost::asio::io_service io_;
  std::shared_ptr<FakeCanPort> port_;
  std::shared_ptr<TestBus> bus_;
};

// Runs the io_service on its own thread, as the server's main thread does, so that
// the test thread can play a web-server thread.
class CanBusExchangeTest : public CanBusTest {
 protected:
  // The base sets up the bus first, then the work object is made, and only then the thread starts.
  // Without the work object run() could return at once and later frames would never be handled.
  void SetUp() override {
    CanBusTest::SetUp();
    work_ = std::make_unique<boost::asio::io_service::work>(io_);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go: destroying a joinable std::thread terminates
  // the program, and a running handler could still use the port or the bus.
  void TearDown() override {
    work_.reset();
    io_.stop();
    io_thread_.join();
  }
  // Answers every written request with the given frames.
  void AnswerWith(std::vector<Raw> frames) {
    // The hook runs inside the port's write, on the sending thread, so the answers are delivered
    // before the write returns. The frames are captured by value because the argument is gone by
    // then.
    port_->SetOnWrite([this, frames](const Raw&) {
      for (const auto& f : frames) {
        port_->Deliver(f);
      }
    });
  }
  // Waits until everything posted so far has run on the io_service thread.
  void Drain() {
    // A single thread runs the handlers in the order they were posted, so this one comes after
    // everything already queued. Calling it from that thread would block for good, as the handler
    // could never run.
    std::promise<void> done;
    io_.post([&done] { done.set_value(); });
    done.get_future().wait();
  }

  std::unique_ptr<boost::asio::io_service::work> work_;
  std::thread io_thread_;
};

// A quick-info request to device 5, control loop 1.
Msg QuickInfoRequest() { return Msg(0x047FF085, nullptr, 0); }

}  // namespace

TEST(CanBusConstruction, RejectsMissingCollaborators) {
  boost::asio::io_service io;
  auto options = std::make_shared<testsupport::FakeOptions>();
  auto port = std::make_shared<FakeCanPort>(io);
  LogCapture log("CanBus", log4cpp::Priority::DEBUG);
  struct Case {
    std::shared_ptr<platform::IProgramOptions> options;
    std::shared_ptr<platform::ICanBusIO> port;
    const char* logged;
    const char* thrown;
  } cases[] = {
      {nullptr, port, "Invalid pointer to ProgrammOptions!", "Invalid pointer to ProgramOptions!"},
      {nullptr, nullptr, "Invalid pointer to ProgrammOptions!", "Invalid pointer to ProgramOptions!"},
      {options, nullptr, "Invalid pointer to CanBusIO!", "Invalid pointer to CanBusIO!"},
  };
  // With both pointers null the options error is expected, which fixes the order of the two
  // checks. The EXIT line must appear even though the constructor throws.
  for (const auto& c : cases) {
    log.Clear();
    try {
      CanBus::Create(c.options, c.port);
      ADD_FAILURE() << "no exception for " << c.thrown;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.thrown);
    }
    EXPECT_EQ(log.Lines(), (std::vector<LogCapture::Line>{
                               {"DEBUG", "CanBus: ENTER"}, {"ERROR", c.logged}, {"DEBUG", "CanBus: EXIT"}}));
  }
  log.Clear();
  auto bus = CanBus::Create(options, port);
  // A bus that has not been started yet already reports status 0.
  EXPECT_EQ(bus->GetStatus(), 0);
  EXPECT_EQ(log.Count("DEBUG", "CanBus: EXIT"), 1u);
}

TEST(CanBusLifecycle, StartAndStopReportThePortsOutcome) {
  struct Case {
    const char* name;
    Outcome open, read, close;
    bool started, stopped;
    const char* logged_error;
  } cases[] = {
      {"all good", Outcome::SUCCEED, Outcome::SUCCEED, Outcome::SUCCEED, true, true, nullptr},
      {"open refused", Outcome::FAIL, Outcome::SUCCEED, Outcome::FAIL, false, false, nullptr},
      {"read refused", Outcome::SUCCEED, Outcome::FAIL, Outcome::SUCCEED, false, true, nullptr},
      {"open throws", Outcome::THROW, Outcome::SUCCEED, Outcome::SUCCEED, false, true,
       "Failed to start the CanBus module:  port broke"},
      {"read throws", Outcome::SUCCEED, Outcome::THROW, Outcome::THROW, false, false,
       "Failed to start the CanBus module:  port broke"},
  };
  // The three outcomes are set separately, so a row can fail at opening or at reading and still
  // close well. "Read refused", for example, gives status 1 after Start and 0 again after Stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_service io;
    auto port = std::make_shared<FakeCanPort>(io);
    auto bus = CanBus::Create(std::make_shared<testsupport::FakeOptions>(), port);
    LogCapture log("CanBus", log4cpp::Priority::INFO);
    port->open_ = c.open;
    port->read_ = c.read;
    port->close_ = c.close;
    EXPECT_EQ(bus->Start(), c.started);
    EXPECT_EQ(bus->GetStatus(), c.started ? 0 : 1);
    // A failed start must leave no read callback behind at the port, whichever step failed.
    EXPECT_EQ(port->ReadCallbackCount(), c.started ? 1u : 0u);
    if (c.logged_error != nullptr) {
      EXPECT_EQ(log.Count("ERROR", c.logged_error), 1u);
    }
    EXPECT_EQ(bus->Stop(), c.stopped);
    EXPECT_EQ(bus->GetStatus(), c.stopped ? 0 : 1);
  }
  // This bus is never started: Stop still reaches the port's close, and its exception becomes a
  // false result and a log line.
  boost::asio::io_service io;
  auto port = std::make_shared<FakeCanPort>(io);
  auto bus = CanBus::Create(std::make_shared<testsupport::FakeOptions>(), port);
  LogCapture log("CanBus", log4cpp::Priority::INFO);
  port->close_ = Outcome::THROW;
  EXPECT_FALSE(bus->Stop());
  EXPECT_EQ(log.Count("ERROR", "Failed to stop the CanBus module:  port broke"), 1u);
}

TEST_F(CanBusTest, DispatchesAllMessageCallbacksFirstThenTheDevicesInUuidOrder) {
  std::vector<Uuid> calls;
  std::vector<Msg> seen;
  // Takes a pointer to the slot because the uuid exists only after registration. The slot is
  // filled by the time a frame arrives, so the vectors must have their full size beforehand and
  // must not reallocate.
  auto recorder = [&](Uuid* slot) {
    return [&calls, &seen, slot](Msg m) {
      calls.push_back(*slot);
      seen.push_back(m);
    };
  };
  std::vector<Uuid> all(3), by_device(3);
  Uuid other_device{};
  for (auto& id : all) {
    id = bus_->AsyncReceiveAll(recorder(&id));
  }
  for (auto& id : by_device) {
    id = bus_->AsyncReceiveByID(5, recorder(&id));
  }
  other_device = bus_->AsyncReceiveByID(6, recorder(&other_device));

  LogCapture log("CanBus", log4cpp::Priority::DEBUG);
  // The low bits address device 5, so three all-messages callbacks and three device callbacks run,
  // six calls in all; the one for device 6 stays silent.
  Receive({MakeRaw(0x047FF005, {1, 10})});

  // The slots above stay as registered; order copies of them.
  std::vector<Uuid> all_sorted = all, by_device_sorted = by_device;
  std::sort(all_sorted.begin(), all_sorted.end());
  std::sort(by_device_sorted.begin(), by_device_sorted.end());
  std::vector<Uuid> expected = all_sorted;
  expected.insert(expected.end(), by_device_sorted.begin(), by_device_sorted.end());
  EXPECT_EQ(calls, expected);
  for (const auto& m : seen) {
    // The message carries the extended-frame flag on top of the received identifier: 0x047FF005 |
    // 0x80000000 is 0x847FF005. The log line below shows it without the flag.
    EXPECT_EQ(m.GetIdentifierRaw(), 0x847FF005u);
    EXPECT_EQ(m.GetData(), (std::vector<uint8_t>{1, 10}));
    EXPECT_FALSE(m.GetTimestamp().is_special());
  }
  EXPECT_EQ(log.Count("DEBUG", "OnAsyncReadCB: Msg received: ID: 0x047ff005, DATA: [01][0a]"), 1u);
  EXPECT_EQ(log.Count("DEBUG", "Executing callback with id " + boost::uuids::to_string(by_device_sorted[0])), 1u);
  // Six callbacks ran but three lines are expected, as only the callbacks registered for a device
  // are logged this way.
  EXPECT_EQ(log.CountStartingWith("DEBUG", "Executing callback with id "), 3u);

  // Another device's message reaches the all-messages callbacks and its own only.
  calls.clear();
  Receive({MakeRaw(0x00000006)});
  expected = all_sorted;
  expected.push_back(other_device);
  EXPECT_EQ(calls, expected);
}

TEST_F(CanBusTest, ThrowingCallbackStopsOnlyThatMessagesDispatch) {
  int first_calls = 0, second_calls = 0;
  bool thrown = false;
  // Which of two callbacks runs first depends on their uuids; the earlier one throws once.
  Uuid a{}, b{};
  // Compares uuids at call time, when both a and b are set. The counter passed in follows uuid
  // order and not registration order, so first_calls belongs to whichever callback runs first.
  auto maybe_throw = [&](const Uuid& self, int& counter) {
    ++counter;
    if (!thrown && self == std::min(a, b)) {
      thrown = true;
      throw std::runtime_error("callback failed");
    }
  };
  a = bus_->AsyncReceiveByID(5, [&](Msg) { maybe_throw(a, a < b ? first_calls : second_calls); });
  b = bus_->AsyncReceiveByID(5, [&](Msg) { maybe_throw(b, b < a ? first_calls : second_calls); });
  int later_device = 0;
  bus_->AsyncReceiveByID(7, [&](Msg) { ++later_device; });

  LogCapture log("CanBus", log4cpp::Priority::INFO);
  // The first callback throws, so the second is skipped for this message and the status turns to
  // 1.
  Receive({MakeRaw(0x00000005)});
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);
  EXPECT_EQ(bus_->GetStatus(), 1);
  EXPECT_EQ(log.Lines(),
            (std::vector<LogCapture::Line>{{"ERROR", "Exception caught while dispatching callback:callback failed"}}));

  // Nothing throws now: the first callback reaches 2 calls, the second 1, and device 7 is served
  // as well. The earlier exception has removed no registration.
  Receive({MakeRaw(0x00000005), MakeRaw(0x00000007)});
  EXPECT_EQ(first_calls, 2);
  EXPECT_EQ(second_calls, 1);
  EXPECT_EQ(later_device, 1);

  // An int is no std::exception, so this takes the bus's path for unknown exceptions. All-messages
  // callbacks run before those of a device, which is why later_device stays at 1.
  bus_->AsyncReceiveAll([](Msg) { throw 42; });
  Receive({MakeRaw(0x00000007)});
  EXPECT_EQ(later_device, 1);
  EXPECT_EQ(log.Count("ERROR", "Unknown exception caught while dispatching callback!"), 1u);
}

TEST_F(CanBusTest, CallbacksMayDisconnectAndRegisterWhileDispatching) {
  // Four callbacks of device 5; in uuid order the first removes itself and the third,
  // the second registers a new all-messages callback.
  std::vector<Uuid> ids(4);
  std::vector<int> calls(4, 0);
  int added_calls = 0;
  std::vector<Uuid> sorted;
  for (int i = 0; i < 4; ++i) {
    // The callbacks compare with sorted, which is still empty here. That is fine because no frame
    // is handled before Receive, and by then it has been filled.
    ids[i] = bus_->AsyncReceiveByID(5, [&, i](Msg) {
      ++calls[i];
      if (ids[i] == sorted[0]) {
        bus_->DisconnectCb(sorted[0]);
        bus_->DisconnectCb(sorted[2]);
      } else if (ids[i] == sorted[1] && added_calls == 0) {
        bus_->AsyncReceiveAll([&](Msg) { ++added_calls; });
      }
    });
  }
  sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // Maps a uuid back to its registration index, since calls is counted by index while the
  // expectations are in uuid order.
  auto calls_of = [&](const Uuid& id) { return calls[std::find(ids.begin(), ids.end(), id) - ids.begin()]; };

  bus_->DisconnectCb(boost::uuids::uuid{});  // never registered: no effect
  Receive({MakeRaw(0x00000005)});
  EXPECT_EQ(calls_of(sorted[0]), 1);
  EXPECT_EQ(calls_of(sorted[1]), 1);
  // The third was removed by the first during this very walk, before its turn, so it must not run
  // even once.
  EXPECT_EQ(calls_of(sorted[2]), 0);
  EXPECT_EQ(calls_of(sorted[3]), 1);

  Receive({MakeRaw(0x00000005)});
  EXPECT_EQ(calls_of(sorted[0]), 1);
  EXPECT_EQ(calls_of(sorted[1]), 2);
  EXPECT_EQ(calls_of(sorted[3]), 2);
  // The added callback misses the first message, whose all-messages round was already over. On the
  // second it runs before the device callbacks, so sorted[1] then sees added_calls at 1 and
  // registers no further one.
  EXPECT_EQ(added_calls, 1);
}

TEST_F(CanBusTest, AsyncSendWritesExtendedFrames) {
  LogCapture log("CanBus", log4cpp::Priority::DEBUG);
  const uint8_t data[] = {0xAB, 0xCD};
  EXPECT_TRUE(bus_->AsyncSend(Msg(0x03000292, data, 2)));
  EXPECT_EQ(bus_->GetStatus(), 0);
  auto written = port_->Written();
  ASSERT_EQ(written.size(), 1u);
  // Sending sets the extended-frame flag: 0x03000292 becomes 0x83000292.
  EXPECT_EQ(written[0].identifier, 0x83000292u);
  EXPECT_EQ(written[0].length, 2);
  EXPECT_EQ(written[0].data[0], 0xAB);
  EXPECT_EQ(written[0].data[1], 0xCD);
  EXPECT_EQ(log.Count("DEBUG", "AsyncSend: sending msg: ID: 0x03000292, DATA: [ab][cd]"), 1u);

  // The status follows the latest send: a refused write sets it to 1 and the next good one returns
  // it to 0. A throwing port gives false, not an exception.
  port_->write_ = Outcome::FAIL;
  EXPECT_FALSE(bus_->AsyncSend(Msg(0x5, nullptr, 0)));
  EXPECT_EQ(bus_->GetStatus(), 1);
  port_->write_ = Outcome::THROW;
  EXPECT_FALSE(bus_->AsyncSend(Msg(0x5, nullptr, 0)));
  EXPECT_EQ(log.Count("ERROR", "Failed to send QuendoFieldBus message:  port broke"), 1u);
  port_->write_ = Outcome::SUCCEED;
  EXPECT_TRUE(bus_->AsyncSend(Msg(0x5, nullptr, 0)));
  EXPECT_EQ(bus_->GetStatus(), 0);
}

TEST_F(CanBusTest, PortCallbackDoesNotOutliveTheService) {
  // The fixture's pointer must be the only owning one. If the port's callback owned the bus too,
  // weak would not expire after the reset.
  std::weak_ptr<CanBus> weak = bus_;
  bus_.reset();
  EXPECT_TRUE(weak.expired());
  Receive({MakeRaw(0x00000005)});  // must not touch the destroyed service
}

TEST_F(CanBusExchangeTest, AcceptsTheFirstResponseWithTheRequestsIdTypeAndIdentifier) {
  LogCapture log("CanBus", log4cpp::Priority::DEBUG);
  // The frames arrive in this order and the first match ends the exchange, so the match comes
  // last. The control loop sits in bits 22 and 23: 0x047FF005 has loop 1 and 0x04BFF005 has loop
  // 2, and the differing loop does not rule the answer out.
  AnswerWith({
      MakeRaw(0x00000005, {1}),              // alive of the same device
      MakeRaw(0x047FF006, {2}),              // right object, other device
      MakeRaw(0x047FF085, {3}),              // the request's echo (REQUEST)
      MakeRaw(0x037FF005, {4}),              // other id type
      MakeRaw(0x047FEF05, {5}),              // other identifier
      MakeRaw(0x04BFF005, {6, 6}),           // match on another control loop
  });
  const Msg result = bus_->SyncSendAndReceive(QuickInfoRequest());
  ASSERT_TRUE(result.IsValid());
  EXPECT_EQ(result.GetIdentifierRaw(), 0x84BFF005u);
  EXPECT_EQ(result.GetData(), (std::vector<uint8_t>{6, 6}));
  EXPECT_FALSE(result.GetTimestamp().is_special());
  EXPECT_EQ(bus_->GetStatus(), 0);

  EXPECT_EQ(log.Count("DEBUG", "Sending REQUEST -> ID: 0x047ff085, DATA: "), 1u);
  EXPECT_EQ(log.CountStartingWith("DEBUG", "Registered callback "), 1u);
  // The exchange's callback logs what its device sends, including frames it then rejects.
  EXPECT_EQ(log.Count("DEBUG", "Got RESPONSE -> ID: 0x00000005, DATA: [01]"), 1u);
  // Device 6's frame never reaches the exchange's callback.
  EXPECT_EQ(log.CountStartingWith("DEBUG", "Got RESPONSE -> ID: 0x047ff006"), 0u);
  // An empty prefix matches any text, so this asserts that no error at all was logged.
  EXPECT_EQ(log.CountStartingWith("ERROR", ""), 0u);
}

TEST_F(CanBusExchangeTest, TimesOutAfterFiveSecondsAndRemovesItsCallback) {
  LogCapture log("CanBus", log4cpp::Priority::DEBUG);
  // The alive message comes from the right device but does not match the request, so it must
  // neither complete the exchange nor cut the wait short.
  AnswerWith({MakeRaw(0x00000005)});  // only an alive message
  const auto start = std::chrono::steady_clock::now();
  const Msg result = bus_->SyncSendAndReceive(QuickInfoRequest());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(result.IsValid());
  EXPECT_EQ(bus_->GetStatus(), 1);
  EXPECT_EQ(log.Count("ERROR", "SyncSendAndReceive: Timed out!"), 1u);
  EXPECT_EQ(log.CountStartingWith("DEBUG", "Got RESPONSE -> "), 1u);

  // This frame would match the request, but it comes after the timeout. Both counts stay at the 1
  // left by the alive message, which shows that the exchange's callback is no longer registered.
  port_->Deliver(MakeRaw(0x047FF005));
  Drain();
  EXPECT_EQ(log.CountStartingWith("DEBUG", "Got RESPONSE -> "), 1u);
  EXPECT_EQ(log.CountStartingWith("DEBUG", "Executing callback with id "), 1u);
}

TEST_F(CanBusExchangeTest, RefusedWriteEndsTheExchangeWithoutWaiting) {
  LogCapture log("CanBus", log4cpp::Priority::DEBUG);
  port_->write_ = Outcome::FAIL;
  const Msg result = bus_->SyncSendAndReceive(QuickInfoRequest());
  EXPECT_FALSE(result.IsValid());
  EXPECT_EQ(bus_->GetStatus(), 1);
  // The send error is logged and the timeout error is not, so the exchange returned on the failed
  // write without waiting for an answer.
  EXPECT_EQ(log.Count("ERROR", "SyncSendAndReceive: Message sending failed!"), 1u);
  EXPECT_EQ(log.Count("ERROR", "SyncSendAndReceive: Timed out!"), 0u);

  // The callback is gone and the next exchange works.
  port_->write_ = Outcome::SUCCEED;
  // A matching answer while no exchange runs must find no callback left over from the refused one.
  port_->Deliver(MakeRaw(0x047FF005));
  Drain();
  EXPECT_EQ(log.CountStartingWith("DEBUG", "Got RESPONSE -> "), 0u);
  AnswerWith({MakeRaw(0x047FF005, {9})});
  EXPECT_EQ(bus_->SyncSendAndReceive(QuickInfoRequest()).GetData(), std::vector<uint8_t>{9});
  EXPECT_EQ(bus_->GetStatus(), 0);
}

TEST_F(CanBusExchangeTest, ConcurrentExchangesRunOneAtATime) {
  // The device answers each request a little later, echoing the identifier; a write
  // while an earlier request is still unanswered means two exchanges overlapped.
  std::atomic<int> unanswered{0};
  std::atomic<bool> overlapped{false};
  port_->SetOnWrite([&](const Raw& request) {
    // A previous value other than 0 means an earlier request is still open when this one is
    // written.
    if (unanswered.fetch_add(1) != 0) {
      overlapped = true;
    }
    auto timer = std::make_shared<boost::asio::deadline_timer>(io_, boost::posix_time::milliseconds(30));
    // Clearing 0x80 turns the request into a response, and the mask drops the extended-frame flag.
    // The payload is the identifier's low byte: 0x102 gives 2.
    const Raw response = MakeRaw(request.identifier & ~0x80u & 0x1FFFFFFFu, {static_cast<uint8_t>(request.identifier >> 8)});
    timer->async_wait([this, timer, response, &unanswered](const boost::system::error_code&) {
      // Must come before Deliver: the answer may release the next exchange, whose write would
      // otherwise still see the old request counted and report a false overlap.
      unanswered.fetch_sub(1);
      port_->Deliver(response);
    });
  });

  // Four exchanges of about 30 ms each, one after another, take some 120 ms, so none of them comes
  // near the default timeout while it waits for its turn.
  constexpr int kThreads = 4;
  std::vector<std::future<Msg>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [this, t] {
      Msg request = QuickInfoRequest();
      request.SetIdentifier(static_cast<unsigned short>(0x100 + t));
      return bus_->SyncSendAndReceive(request);
    }));
  }
  for (int t = 0; t < kThreads; ++t) {
    const Msg result = results[t].get();
    ASSERT_TRUE(result.IsValid()) << t;
    EXPECT_EQ(result.GetIdentifier(), 0x100 + t);
    EXPECT_EQ(result.GetData(), std::vector<uint8_t>{static_cast<uint8_t>(0x100 + t)});
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(port_->Written().size(), static_cast<std::size_t>(kThreads));
}

TEST_F(CanBusExchangeTest, LateAnswerOfAnAbandonedExchangeCompletesNoLaterOne) {
  // The limit is shorter than the device's 300 ms delay. The first exchange ends at about 200 ms,
  // and its answer, number 0, arrives at about 300 ms while the second one is waiting.
  bus_->SetExchangeTimeout(std::chrono::milliseconds(200));
  // The device answers in order, each request after delay_ms, with the request's
  // number as payload.
  std::atomic<int> delay_ms{300};
  std::atomic<uint8_t> number{0};
  port_->SetOnWrite([this, &delay_ms, &number](const Raw& request) {
    const Raw answer = MakeRaw(request.identifier & ~0x80u & 0x1FFFFFFFu, {number.fetch_add(1)});
    auto timer = std::make_shared<boost::asio::deadline_timer>(io_, boost::posix_time::milliseconds(delay_ms.load()));
    timer->async_wait([this, timer, answer](const boost::system::error_code&) { port_->Deliver(answer); });
  });
  Msg on_loop_0 = QuickInfoRequest();
  on_loop_0.SetControlLoop(0);
  EXPECT_FALSE(bus_->SyncSendAndReceive(on_loop_0).IsValid());
  // The first answer arrives while this exchange waits; it may only ever get its own.
  const Msg second = bus_->SyncSendAndReceive(QuickInfoRequest());
  // If the second request goes out at about 200 ms, its answer is due near 500 ms, past its limit,
  // so an invalid result is fine. A valid one must carry number 1.
  if (second.IsValid()) {
    EXPECT_EQ(second.GetData(), std::vector<uint8_t>{1});
  }

  // Twice the answer delay, so that both outstanding answers have arrived before the third
  // exchange starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 300));
  Drain();
  delay_ms = 0;
  const Msg third = bus_->SyncSendAndReceive(QuickInfoRequest());
  ASSERT_TRUE(third.IsValid());
  // Number 2 also shows that both earlier requests were written, since the number advances with
  // each write.
  EXPECT_EQ(third.GetData(), std::vector<uint8_t>{2});
}

TEST_F(CanBusExchangeTest, QueuedExchangeGivesUpAfterTheTimeoutWithoutSending) {
  LogCapture log("CanBus");
  bus_->SetExchangeTimeout(std::chrono::milliseconds(100));
  // The first request holds the bus until the test lets its write return.
  std::promise<void> written;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  port_->SetOnWrite([&](const Raw&) {
    // True for the first write only; a second set_value() on the same promise would throw.
    if (first.exchange(false)) {
      written.set_value();
      released.wait();
    }
  });
  auto holder = std::async(std::launch::async, [this] { return bus_->SyncSendAndReceive(QuickInfoRequest()); });
  // Ensures that the holder is inside its write, and so has the bus, before the second exchange
  // starts.
  written.get_future().wait();

  EXPECT_FALSE(bus_->SyncSendAndReceive(QuickInfoRequest()).IsValid());
  EXPECT_EQ(bus_->GetStatus(), 1);
  EXPECT_EQ(log.Count("ERROR", "SyncSendAndReceive: Timed out waiting for the bus!"), 1u);
  // Only the holder's request was written; the one that gave up never reached the port.
  EXPECT_EQ(port_->Written().size(), 1u);
  // Needed before holder.get(), which would otherwise wait forever on the blocked write. No device
  // answers, so the holder then times out.
  release.set_value();
  EXPECT_FALSE(holder.get().IsValid());
}

TEST_F(CanBusExchangeTest, StopEndsWaitingAndRunningExchangesAtOnce) {
  LogCapture log("CanBus");
  bus_->SetExchangeTimeout(std::chrono::hours(1));  // a device that never answers
  std::vector<std::future<Msg>> exchanges;
  for (int i = 0; i < 3; ++i) {
    exchanges.push_back(std::async(std::launch::async, [this] { return bus_->SyncSendAndReceive(QuickInfoRequest()); }));
  }
  // One request must be out before Stop is called, so that a running exchange is ended as well as
  // waiting ones.
  while (port_->Written().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  EXPECT_TRUE(bus_->Stop());
  for (auto& exchange : exchanges) {
    // Generous: without the stop they would wait an hour each.
    ASSERT_EQ(exchange.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(exchange.get().IsValid());
  }
  // Counted before the extra exchange below, so the 3 stands for the exchanges started above.
  EXPECT_EQ(log.Count("ERROR", "SyncSendAndReceive: Stopped!"), 3u);
  // Later exchanges end at once without reaching the port.
  EXPECT_FALSE(bus_->SyncSendAndReceive(QuickInfoRequest()).IsValid());
  EXPECT_EQ(port_->Written().size(), 1u);
}

TEST_F(CanBusExchangeTest, RequestQueuedBehindAnUnansweredOneForTheSameDeviceIsSentAndAnswered) {
  LogCapture log("CanBus");
  bus_->SetExchangeTimeout(std::chrono::seconds(1));
  // The device misses the first request and answers every later one.
  std::atomic<int> writes{0};
  port_->SetOnWrite([this, &writes](const Raw&) {
    if (writes.fetch_add(1) > 0) {
      port_->Deliver(MakeRaw(0x047FF005, {7}));
    }
  });
  // RunExchange reports the outcome beside the answer, which lets the test tell a missing answer
  // from a request that was never sent.
  auto first = std::async(std::launch::async, [this] { return bus_->RunExchange(QuickInfoRequest()); });
  while (port_->Written().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Well inside the first exchange, so that this one is still waiting in line when
  // the first one times out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Starts about 300 ms into the first exchange and waits some 700 ms until that one gives up at 1
  // s. This is within its own limit of 1 s, so it is still sent.
  const domain::Exchange queued = bus_->RunExchange(QuickInfoRequest());
  EXPECT_EQ(first.get().outcome, ExchangeOutcome::NO_ANSWER);
  EXPECT_EQ(queued.outcome, ExchangeOutcome::ANSWERED);
  EXPECT_EQ(queued.answer.GetData(), std::vector<uint8_t>{7});
  // Two writes show that the queued request went out itself and did not simply take over the first
  // one's exchange.
  EXPECT_EQ(port_->Written().size(), 2u);
  EXPECT_EQ(log.Count("ERROR", "SyncSendAndReceive: Timed out!"), 1u);
}

TEST_F(CanBusExchangeTest, RetryOfAnUnansweredRequestTakesTheAnswerAtOnce) {
  bus_->SetExchangeTimeout(std::chrono::seconds(2));
  // The device misses the first request and answers the retry at once; a second
  // answer comes while the next exchange, on another loop, waits: it is not that one's.
  std::atomic<int> writes{0};
  port_->SetOnWrite([this, &writes](const Raw& request) {
    const int n = writes.fetch_add(1);
    if (n == 1) {
      port_->Deliver(MakeRaw(0x047FF005, {1}));
    } else if (n == 2) {
      // Both frames match in device, type and identifier and differ in control loop and payload:
      // 0x047FF005 is on loop 1, while the request for loop 0 is answered as 0x043FF005. The
      // exchange must pass over the first and return {2}.
      port_->Deliver(MakeRaw(0x047FF005, {0}));
      port_->Deliver(MakeRaw(request.identifier & ~0x80u & 0x1FFFFFFFu, {2}));
    }
  });
  EXPECT_EQ(bus_->RunExchange(QuickInfoRequest()).outcome, ExchangeOutcome::NO_ANSWER);
  const auto start = std::chrono::steady_clock::now();
  const domain::Exchange retry = bus_->RunExchange(QuickInfoRequest());
  // One second is half the exchange timeout, so the retry cannot have waited out the earlier
  // request before it took its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(retry.outcome, ExchangeOutcome::ANSWERED);
  EXPECT_EQ(retry.answer.GetData(), std::vector<uint8_t>{1});

  Msg on_loop_0 = QuickInfoRequest();
  on_loop_0.SetControlLoop(0);
  const domain::Exchange next = bus_->RunExchange(on_loop_0);
  EXPECT_EQ(next.outcome, ExchangeOutcome::ANSWERED);
  EXPECT_EQ(next.answer.GetData(), std::vector<uint8_t>{2});
}

TEST_F(CanBusExchangeTest, OutcomeTellsWhetherTheRequestWentOut) {
  bus_->SetExchangeTimeout(std::chrono::milliseconds(1500));
  AnswerWith({MakeRaw(0x047FF005, {3})});
  const domain::Exchange answered = bus_->RunExchange(QuickInfoRequest());
  EXPECT_EQ(answered.outcome, ExchangeOutcome::ANSWERED);
  EXPECT_EQ(answered.answer.GetData(), std::vector<uint8_t>{3});

  // Removes the answering hook, so from here on no request gets an answer.
  port_->SetOnWrite(nullptr);
  port_->write_ = Outcome::FAIL;
  EXPECT_EQ(bus_->RunExchange(QuickInfoRequest()).outcome, ExchangeOutcome::NOT_SENT);
  port_->write_ = Outcome::SUCCEED;

  // A request holds the bus until the test lets its write return; the request behind
  // it gives up unsent, and the caller learns when to try again: the exchange timeout,
  // in whole seconds.
  std::promise<void> written;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  port_->SetOnWrite([&written, released](const Raw&) {
    written.set_value();
    released.wait();
  });
  auto holder = std::async(std::launch::async, [this] { return bus_->RunExchange(QuickInfoRequest()); });
  written.get_future().wait();
  // Another device, yet it has to wait too: the bus is held as a whole and not per device.
  Msg other = QuickInfoRequest();
  other.SetDeviceID(6);
  const domain::Exchange busy = bus_->RunExchange(other);
  EXPECT_EQ(busy.outcome, ExchangeOutcome::BUSY);
  EXPECT_FALSE(busy.answer.IsValid());
  // The timeout of 1500 ms is rounded up to 2 s; rounding down would have the caller return too
  // early.
  EXPECT_EQ(busy.retry_after, std::chrono::seconds(2));
  // The hook must be gone before the next request is written, as it would call set_value() on the
  // same promise again.
  port_->SetOnWrite(nullptr);
  release.set_value();
  EXPECT_EQ(holder.get().outcome, ExchangeOutcome::NO_ANSWER);
  // The three are the answered request, the refused one, which the fake port records too, and the
  // holder's.
  EXPECT_EQ(port_->Written().size(), 3u) << "the request that gave up is never sent";

  auto stopped = std::async(std::launch::async, [this] { return bus_->RunExchange(QuickInfoRequest()); });
  // Waits for the fourth write, so that Stop meets an exchange that has already sent its request.
  while (port_->Written().size() < 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(bus_->Stop());
  EXPECT_EQ(stopped.get().outcome, ExchangeOutcome::STOPPED);
  // STOPPED is the outcome for the request that was already out as well as for this one, begun
  // after Stop.
  EXPECT_EQ(bus_->RunExchange(QuickInfoRequest()).outcome, ExchangeOutcome::STOPPED);
}
