// The box's node on the field bus with a bus double (and once with the real bus
// service) on a real io_service, run step by step on the test thread.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "FakeCanPort.h"
#include "FakeFieldBus.h"
#include "FakeOptions.h"
#include "LogCapture.h"
#include "SettingsTestSupport.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/box/QuendoFieldBusDevice.h"

namespace {

using domain::QuendoFieldBusDevice;
using domain::QuendoFieldBusMessage;
using testsupport::FakeFieldBus;
using Bytes = std::vector<uint8_t>;

// Alive period short enough that a test waiting for several timer cycles on the real clock still
// ends within a fraction of a second.
const boost::posix_time::time_duration kShortPeriod = boost::posix_time::milliseconds(10);

// The default device id is the one CreateNode registers, so a message built without an explicit id
// reaches the node's callback and any filtering seen is the node's own.
QuendoFieldBusMessage Message(QuendoFieldBusMessage::IdType id_type, QuendoFieldBusMessage::Direction direction,
                              unsigned short identifier, unsigned char control_loop, Bytes data,
                              unsigned char device_id = 127) {
  QuendoFieldBusMessage message;
  message.SetIDType(id_type);
  message.SetDirection(direction);
  message.SetIdentifier(identifier);
  message.SetControlLoop(control_loop);
  message.SetDeviceID(device_id);
  message.SetData(std::move(data));
  return message;
}

QuendoFieldBusMessage Request(unsigned short identifier, unsigned char control_loop, Bytes data) {
  return Message(QuendoFieldBusMessage::PROCESS_DATA_OBJECT, QuendoFieldBusMessage::REQUEST, identifier, control_loop,
                 std::move(data));
}

// Runs handlers one at a time until done() holds; the bound is a hang guard.
bool RunUntil(boost::asio::io_service& io, const std::function<bool()>& done) {
  // done() is checked before each handler, so nothing more runs once the condition holds.
  // run_one() blocks until a handler is ready, which is why the bound counts handlers and not
  // time.
  for (int i = 0; i < 10000 && !done(); ++i) {
    if (io.run_one() == 0) {
      // Zero means the io_service has no work left or was stopped. Further calls would also return
      // zero, so the condition is evaluated a last time instead of looping on.
      return done();
    }
  }
  return done();
}

// Fixture in which handlers run only when a test calls into io_. A test that never runs it gets no
// alive messages, so the bus record then holds nothing but answers to delivered requests.
class FieldBusDeviceTest : public ::testing::Test {
 protected:
  using Call = std::tuple<unsigned short, unsigned char, Bytes>;

  // The callbacks capture the fixture, so a node must not outlive it. The tests keep the pointer
  // in a local variable, which is gone before the fixture's members are destroyed.
  QuendoFieldBusDevice::Ptr CreateNode(boost::posix_time::time_duration period = kShortPeriod) {
    return QuendoFieldBusDevice::Create(
        io_, bus_, 5, 2, 127, 1, 5, 0,
        [this](unsigned short identifier, unsigned char control_loop, Bytes payload) {
          calls_.emplace_back(identifier, control_loop, payload);
          return answer_;
        },
        [this] { events_.push_back("alive callback"); }, period);
  }

  size_t AliveCount() {
    size_t count = 0;
    // Counts over the whole send record of the bus double, so ClearSent() would start the count
    // again from zero.
    for (const auto& message : bus_->Sent()) {
      count += message.IsAlive() ? 1 : 0;
    }
    return count;
  }

  boost::asio::io_service io_;
  std::shared_ptr<FakeFieldBus> bus_ = std::make_shared<FakeFieldBus>();
  LogCapture log_{"FieldBusDevice.127"};
  // Returned by the data callback on its next call. A test assigns it before delivering a request
  // to choose the answer.
  Bytes answer_ = {1, 2, 3, 4, 5, 6};
  std::vector<Call> calls_;
  std::vector<std::string> events_;
};

// Deliver() calls the node on this thread and the answer is sent before it returns, so each case
// can be checked at once without running io_.
TEST_F(FieldBusDeviceTest, AnswersProcessDataRequestsThroughDataCallback) {
  auto node = CreateNode();
  ASSERT_EQ(bus_->Registrations().size(), 1u);
  struct Case {
    std::string name;
    unsigned short identifier;
    unsigned char control_loop;
    Bytes request;
    Bytes answer;
    Bytes sent;
  };
  // An empty answer still produces a response, with no data bytes. A CAN frame carries at most 8
  // bytes, so the 9-byte answer is replaced by 8 zero bytes and reported as an error, and the
  // requester still gets a reply.
  const Case cases[] = {
      {"quick info", 0x3FF0, 0, {}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"network configuration 1", 0x100, 0, {0x14, 0x01, 0xA8, 0xC0, 0x01}, {0x14, 0x01, 0xA8, 0xC0, 0x01},
       {0x14, 0x01, 0xA8, 0xC0, 0x01}},
      {"network configuration 2 on loop 3", 0x110, 3, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}},
      {"answer too long for one frame", 0x3FF0, 1, {}, Bytes(9, 0xFF), Bytes(8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are emptied for each case, so the size checks below prove exactly one callback
    // call and one response per request.
    bus_->ClearSent();
    calls_.clear();
    answer_ = c.answer;
    bus_->Deliver(Request(c.identifier, c.control_loop, c.request));

    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], Call(c.identifier, c.control_loop, c.request));
    const auto sent = bus_->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].GetIDType(), QuendoFieldBusMessage::PROCESS_DATA_OBJECT);
    EXPECT_EQ(sent[0].GetDirection(), QuendoFieldBusMessage::RESPONSE);
    EXPECT_EQ(sent[0].GetDeviceID(), 127);
    EXPECT_EQ(sent[0].GetIdentifier(), c.identifier);
    EXPECT_EQ(sent[0].GetControlLoop(), c.control_loop);
    EXPECT_EQ(sent[0].GetData(), c.sent);
  }
  // The log is not cleared between cases, so lines from all of them can be checked here. In
  // 0x043ff0ff the identifier 0x3FF0 sits above the low byte, and that byte is device id 0x7f plus
  // the bit 0x80 that marks a request.
  EXPECT_TRUE(log_.Has("DEBUG", "OnFieldBusMsgReceiveCB: Got a quickinfo request: ID: 0x043ff0ff, DATA: "));
  EXPECT_TRUE(log_.Has("DEBUG", "OnFieldBusMsgReceiveCB: Got a network configuration request: "
                                "ID: 0x040100ff, DATA: [14][01][a8][c0][01]"));
  EXPECT_TRUE(log_.Has("ERROR", "OnFieldBusMsgReceiveCB: Answer of 9 bytes does not fit into one message; "
                                "sending the default payload"));
}

TEST_F(FieldBusDeviceTest, IgnoresEverythingElse) {
  auto node = CreateNode();
  // Each entry misses one condition for an answer: the identifier, the direction or the id type.
  // 0x3FEF lies directly below the quick-info identifier 0x3FF0, so it catches a range check that
  // is off by one.
  const QuendoFieldBusMessage ignored[] = {
      Request(0x200, 0, {}),
      Request(0x3FEF, 0, {}),
      Message(QuendoFieldBusMessage::PROCESS_DATA_OBJECT, QuendoFieldBusMessage::RESPONSE, 0x3FF0, 0, {}),
      Message(QuendoFieldBusMessage::ERROR, QuendoFieldBusMessage::REQUEST, 0x3FF0, 0, {}),
      Message(QuendoFieldBusMessage::NOTIFICATION, QuendoFieldBusMessage::RESPONSE, 0, 0, {5, 1, 2, 0, 3}),
      Message(QuendoFieldBusMessage::PROCESS_DATA_OBJECT_LIST, QuendoFieldBusMessage::REQUEST, 0x100, 0, {}),
  };
  // Creating the node logs a line of its own. It is dropped here so that an empty log at the end
  // shows the messages were ignored without a trace.
  log_.Clear();
  for (const auto& message : ignored) {
    SCOPED_TRACE(message.PrintShort());
    bus_->Deliver(message);
  }
  // A request for another device never reaches the node.
  bus_->Deliver(Message(QuendoFieldBusMessage::PROCESS_DATA_OBJECT, QuendoFieldBusMessage::REQUEST, 0x3FF0, 0, {}, 5));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(bus_->Sent().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(FieldBusDeviceTest, FailingDataCallbackSendsNoResponse) {
  auto empty = QuendoFieldBusDevice::Create(io_, bus_, 5, 2, 127, 1, 5, 0, nullptr, nullptr, kShortPeriod);
  // Calling an empty std::function throws bad_function_call. The node lets it pass through to
  // whoever delivered the message, and sends no answer.
  EXPECT_THROW(bus_->Deliver(Request(0x3FF0, 0, {})), std::bad_function_call);
  // Must go before the next node is created: both register for id 127, and Deliver() would call
  // the empty callback as well, in an order set by random registration ids.
  empty.reset();

  auto throwing = QuendoFieldBusDevice::Create(
      io_, bus_, 5, 2, 127, 1, 5, 0,
      [](unsigned short, unsigned char, Bytes) -> Bytes { throw std::runtime_error("no settings"); }, nullptr,
      kShortPeriod);
  EXPECT_THROW(bus_->Deliver(Request(0x100, 0, {})), std::runtime_error);
  EXPECT_TRUE(bus_->Sent().empty());
}

TEST_F(FieldBusDeviceTest, AliveMessageEachPeriodFollowedByAliveCallback) {
  // The hook runs inside AsyncSend(), so sends and alive callbacks land in one list and their
  // relative order can be checked.
  bus_->SetOnSend([this](const QuendoFieldBusMessage& message) {
    events_.push_back(message.PrintShort() + (message.IsAlive() ? " (alive)" : ""));
  });
  auto node = CreateNode();
  const std::string alive = "ID: 0x0000007f, DATA: [05][02][01][05][00] (alive)";
  for (int cycle = 0; cycle < 3; ++cycle) {
    // The timer handler sends; the callback is posted and runs as a task of its own.
    ASSERT_EQ(io_.run_one(), 1u);
    // Each finished cycle leaves two events, and the current one has added only its send so far.
    // In cycle 2 that makes 2 * 2 + 1 = 5.
    ASSERT_EQ(events_.size(), 2u * cycle + 1);
    EXPECT_EQ(events_.back(), alive);
    ASSERT_EQ(io_.run_one(), 1u);
    EXPECT_EQ(events_.back(), "alive callback");
  }
  // The raw identifier carries the top bit 0x80000000, the extended-frame flag of CAN, which the
  // log form leaves out: 0x8000007F is shown as 0x0000007f.
  for (const auto& message : bus_->Sent()) {
    EXPECT_EQ(message.GetIdentifierRaw(), 0x8000007Fu);
  }
  EXPECT_TRUE(log_.Has("DEBUG", "OnAliveTimeout: Sending alive message: ID: 0x0000007f, DATA: [05][02][01][05][00]"));
  EXPECT_TRUE(log_.Has("DEBUG", "QuendoFieldBusDevice: Creating FieldBusDevice with id 127"));
}

TEST_F(FieldBusDeviceTest, FirstAliveMessageLeavesFiveSecondsAfterCreation) {
  boost::posix_time::ptime sent_at;
  bus_->SetOnSend([&](const QuendoFieldBusMessage&) { sent_at = boost::posix_time::microsec_clock::universal_time(); });
  // Taken before Create(), so the measured span cannot come out shorter than the node's real
  // waiting time.
  const boost::posix_time::ptime created_at = boost::posix_time::microsec_clock::universal_time();
  // The period argument is left out on purpose to test the default, which makes this case take at
  // least five seconds of real time.
  auto node = QuendoFieldBusDevice::Create(io_, bus_, 5, 2, 127, 1, 5, 0, nullptr, nullptr);
  ASSERT_TRUE(RunUntil(io_, [&] { return AliveCount() == 1; }));
  // The timer measures on this clock and never completes early.
  EXPECT_GE(sent_at - created_at, boost::posix_time::seconds(5));
}

TEST_F(FieldBusDeviceTest, TimerErrorIsLoggedAndCycleGoesOn) {
  auto node = CreateNode();
  // Calls the handler directly, as a failed wait would. io_ has not run yet, so the empty send
  // record below shows that an error causes no alive message by itself.
  node->OnAliveTimeout(boost::system::errc::make_error_code(boost::system::errc::io_error));
  EXPECT_TRUE(log_.Has("ERROR", "OnAliveTimeout: Timer error : Input/output error"));
  EXPECT_TRUE(bus_->Sent().empty());
  // Waits for two messages, not one, to show that the timer keeps being armed again after the
  // error.
  ASSERT_TRUE(RunUntil(io_, [&] { return AliveCount() == 2; }));

  // A cancelled wait ends the cycle quietly.
  log_.Clear();
  // operation_aborted is what asio passes to the handler of a cancelled wait. It is a normal end,
  // so neither a message nor an error line may follow.
  node->OnAliveTimeout(boost::asio::error::operation_aborted);
  EXPECT_EQ(AliveCount(), 2u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(FieldBusDeviceTest, ReleasedNodeIsSilent) {
  auto node = CreateNode();
  ASSERT_TRUE(RunUntil(io_, [&] { return AliveCount() == 1; }));
  const auto registrations = bus_->Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  // A dispatch that copied the callback before the release.
  const auto late_callbacks = bus_->CallbacksFor(127);

  // Release has to take effect although late_callbacks still holds a copy of the registered
  // callback, so that copy must not keep the node in service.
  node.reset();
  EXPECT_EQ(bus_->Disconnected(), registrations);
  EXPECT_TRUE(bus_->Registrations().empty());
  // The late call has to return without reaching the data callback. The one message counted below
  // is the alive message sent before the release.
  late_callbacks.at(0)(Request(0x3FF0, 0, {}));
  io_.run();  // returns: nothing is left armed
  EXPECT_EQ(bus_->Sent().size(), 1u);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(FieldBusDeviceTest, CreateRefusesUnusableArguments) {
  EXPECT_THROW(QuendoFieldBusDevice::Create(io_, nullptr, 5, 2, 127, 1, 5, 0, nullptr, nullptr),
               std::invalid_argument);
  // 127 is the largest id accepted. 128 is 0x80, the bit that tells a request from a response in
  // the low identifier byte.
  EXPECT_THROW(QuendoFieldBusDevice::Create(io_, bus_, 5, 2, 128, 1, 5, 0, nullptr, nullptr), std::invalid_argument);
  // A refused creation must leave no registration behind, since no node exists that could remove
  // it.
  EXPECT_TRUE(bus_->Registrations().empty());
}

// ----------------------------------------------------------- with the bus service

Bytes FrameData(const platform::ICanBusIO::CanMessageRaw& raw) { return Bytes(raw.data, raw.data + raw.length); }

TEST(FieldBusDeviceOnCanBus, FramesOnTheWire) {
  boost::asio::io_service io;
  auto port = std::make_shared<testsupport::FakeCanPort>();
  std::shared_ptr<domain::CanBus> bus = domain::CanBus::Create(std::make_shared<testsupport::FakeOptions>(), port);
  ASSERT_TRUE(bus->Start());
  auto node = QuendoFieldBusDevice::Create(
      io, bus, 5, 2, 127, 1, 5, 0, [](unsigned short, unsigned char, Bytes) { return Bytes{0x02, 0x1A, 0x2B}; },
      nullptr, kShortPeriod);

  ASSERT_TRUE(RunUntil(io, [&] { return !port->Written().empty(); }));
  EXPECT_EQ(port->Written()[0].identifier, 0x8000007Fu);
  EXPECT_EQ(FrameData(port->Written()[0]), (Bytes{0x05, 0x02, 0x01, 0x05, 0x00}));

  // Quick-info request to device 127, loop 0, as it arrives from the port.
  platform::ICanBusIO::CanMessageRaw request;
  request.identifier = 0x043FF0FF;
  request.length = 0;
  port->ClearWritten();
  bus->OnAsyncReadCB(request);
  ASSERT_EQ(port->Written().size(), 1u);
  EXPECT_EQ(port->Written()[0].identifier, 0x843FF07Fu);
  EXPECT_EQ(FrameData(port->Written()[0]), (Bytes{0x02, 0x1A, 0x2B}));
  node.reset();
  EXPECT_TRUE(bus->Stop());
}

}  // namespace
