// The simulated devices as the server meets them on the bus, through a fake CAN
// port and a hand-set clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeCanPort.h"
#include "platform/can/ICanBusIO.h"
#include "simulator/Simulator.h"

using namespace devsim;
using namespace std::chrono_literals;
using Raw = platform::ICanBusIO::CanMessageRaw;
using testsupport::FakeCanPort;

namespace {

// As a port hands frames on: the 29-bit identifier without CAN flags.
Raw Frame(const wire::Header& h, std::vector<uint8_t> payload = {}) {
  Raw raw;
  raw.identifier = wire::PackId(h);
  // The length tells how many bytes of data count. The payload has to fit into raw.data, as that
  // of a classic CAN frame with its eight bytes does.
  raw.length = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), raw.data);
  return raw;
}

// A written frame taken apart again, its data cut to the length that was sent.
struct Sent {
  wire::Header h;
  std::vector<uint8_t> data;
};

// Fields not named here keep the defaults of wire::Header. Tests that need an answer instead of a
// question clear request afterwards.
wire::Header Req(uint8_t device, uint8_t id_type, uint8_t loop, uint16_t object) {
  wire::Header h;
  h.id_type = id_type;
  h.loop = loop;
  h.object = object;
  h.request = true;
  h.device = device;
  return h;
}

// Runs one simulator on the test's own thread. Time moves only when RunFor moves it, and tasks run
// as soon as they are posted, so a test sees the effects of a step when the call returns.
class SimulatorTest : public ::testing::Test {
 protected:
  // The devices are added before Start, and the Advance at the end sends what is due at once, the
  // first alive message among it. An ASSERT in here leaves only this function, not the test that
  // called it.
  void Make(const std::vector<std::string>& specs) {
    Simulator::Hooks hooks;
    // Reads the fixture's clock at each call, so setting now_ is all it takes to move time for the
    // simulator.
    hooks.now = [this] { return now_; };
    // A constant time for errors raised without one; it shows up in the expected entries as 0xC9,
    // 0x73, 0x53.
    hooks.wall_time = [] {
      wire::ErrorStamp s;
      s.month = 3;
      s.day = 14;
      s.hour = 15;
      s.minute = 9;
      s.second = 25;
      return s;
    };
    sim_ = std::make_unique<Simulator>(port_, Simulator::Options{}, hooks);
    for (const auto& spec : specs) {
      DeviceConfig c;
      std::string err;
      ASSERT_TRUE(ParseDeviceSpec(spec, &c, &err)) << err;
      ASSERT_TRUE(sim_->AddDevice(c, &err)) << err;
    }
    // Each task runs inside the call that posts it, so an answer is already written when Deliver
    // returns.
    ASSERT_TRUE(sim_->Start([](Simulator::Task t) { t(); }));
    sim_->Advance();
  }

  // Moves the clock forward, stopping at every moment something is due.
  void RunFor(Simulator::Duration d) {
    const auto end = now_ + d;
    // The next due time is asked for again after each Advance, because handling one event may
    // schedule another before the end. Jumping straight to the end would run events late and with
    // the wrong time.
    for (auto due = sim_->NextDue(); due <= end; due = sim_->NextDue()) {
      // Something may be overdue already; max keeps the clock from running backwards.
      now_ = std::max(now_, due);
      sim_->Advance();
    }
    now_ = end;
    sim_->Advance();
  }

  std::vector<Sent> Take() {
    std::vector<Sent> out;
    for (const Raw& r : port_->Written()) {
      EXPECT_TRUE(r.identifier & 0x80000000u) << "every frame leaves as an extended frame";
      out.push_back({wire::UnpackId(r.identifier), std::vector<uint8_t>(r.data, r.data + r.length)});
    }
    // Clearing makes each call return only the frames sent since the one before.
    port_->ClearWritten();
    return out;
  }

  // Returns everything written since the last Take(), alive messages included, so tests empty the
  // port before they count answers.
  std::vector<Sent> Ask(const wire::Header& h, std::vector<uint8_t> payload = {}) {
    port_->Deliver(Frame(h, std::move(payload)));
    return Take();
  }

  std::string Cmd(const std::string& line) { return sim_->Execute(line); }

  std::shared_ptr<FakeCanPort> port_ = std::make_shared<FakeCanPort>();
  Simulator::TimePoint now_ = Simulator::TimePoint(1000h);
  // Declared last and so destroyed first, while the clock its hooks read is still there.
  std::unique_ptr<Simulator> sim_;
};

// An alive message has id type 0 and is not a request.
bool IsAlive(const Sent& s) { return s.h.id_type == 0 && !s.h.request; }

size_t CountAlive(const std::vector<Sent>& v) {
  size_t n = 0;
  for (const auto& s : v) n += IsAlive(s);
  return n;
}

TEST_F(SimulatorTest, AnnouncesItselfEveryFiveSeconds) {
  Make({"addr=5,loops=4,vendor=5,type=1,version=2.13"});
  auto first = Take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(IsAlive(first[0]));
  EXPECT_EQ(first[0].h.device, 5);
  EXPECT_EQ(first[0].h.object, 0);
  EXPECT_EQ(first[0].h.loop, 0);
  ASSERT_EQ(first[0].data.size(), 8u);
  // Vendor, type, major and minor version, then the number of loops. The loop byte also carries
  // the error flag, 0x08, which is clear here.
  EXPECT_EQ(std::vector<uint8_t>(first[0].data.begin(), first[0].data.begin() + 5),
            (std::vector<uint8_t>{5, 1, 2, 13, 4}));
  EXPECT_GT(first[0].data[6] | first[0].data[7] << 8, 20);  // a plausible board temperature

  // The first message went out at 0 s, so 14 s bring those at 5 s and 10 s; the one at 15 s is
  // still to come.
  RunFor(14s);
  auto later = Take();
  EXPECT_EQ(later.size(), 2u);
  EXPECT_EQ(CountAlive(later), 2u);
}

TEST_F(SimulatorTest, SeveralDevicesSpreadTheirAliveMessagesOverThePeriod) {
  Make({"addr=1", "addr=2"});
  auto at_start = Take();
  ASSERT_EQ(at_start.size(), 1u);
  EXPECT_EQ(at_start[0].h.device, 1);
  // By 2.6 s the second device has spoken for the first time, while the first is not due again
  // before 5 s.
  RunFor(2600ms);
  auto next = Take();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].h.device, 2);
}

TEST_F(SimulatorTest, AnswersQuickInfoForEachOfItsLoops) {
  Make({"addr=5,loops=2"});
  Take();
  for (uint8_t loop : {0, 1}) {
    auto r = Ask(Req(5, wire::kProcessData, loop, wire::kQuickInfoObject));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].h.request);
    EXPECT_EQ(r[0].h.id_type, wire::kProcessData);
    EXPECT_EQ(r[0].h.object, wire::kQuickInfoObject);
    EXPECT_EQ(r[0].h.loop, loop);
    EXPECT_EQ(r[0].h.device, 5);
    ASSERT_EQ(r[0].data.size(), 8u);
    EXPECT_TRUE(r[0].data[1] & 0x08) << "RTemp exists";
    EXPECT_TRUE(r[0].data[5] & 0x80) << "heating output exists";
    // Set points are sent in half degrees: 80 is 40 degrees for loop 0, 90 is 45 degrees for loop
    // 1.
    EXPECT_EQ(r[0].data[7], 80 + 10 * loop) << "set points 40 and 45 degrees";
  }
  // A quick info request for a missing loop gets silence, whereas the object table below answers
  // without data.
  EXPECT_TRUE(Ask(Req(5, wire::kProcessData, 2, wire::kQuickInfoObject)).empty()) << "no loop 2";
}

TEST_F(SimulatorTest, FramesForOthersAreLeftAlone) {
  Make({"addr=5"});
  Take();
  wire::Header box_alive;
  box_alive.device = 127;
  wire::Header response_of_5 = Req(5, wire::kProcessData, 0, wire::kQuickInfoObject);
  response_of_5.request = false;
  const wire::Header cases[] = {
      Req(6, wire::kProcessData, 0, wire::kQuickInfoObject),    // another device
      Req(127, wire::kProcessData, 0, wire::kQuickInfoObject),  // the box's own node
      box_alive,
      response_of_5,                                   // an answer, not a question
      Req(5, wire::kNotification, 0, 0),               // an answer would read as an alive message
  };
  for (const auto& h : cases) EXPECT_TRUE(Ask(h).empty()) << "device " << int(h.device);
  // Each of the five frames must be counted, which shows that they arrived and were passed over.
  EXPECT_EQ(sim_->GetStats().ignored, 5u);
}

TEST_F(SimulatorTest, ErrorMemoryIsWalkedNewestFirstAndEndsWithoutData) {
  Make({"addr=5"});
  Take();
  // The first two bytes are the latest index, low byte first; with nothing stored no entry
  // follows.
  EXPECT_EQ(Ask(Req(5, wire::kError, 0, 0))[0].data, (std::vector<uint8_t>{0, 0})) << "empty memory";

  EXPECT_EQ(Cmd("error 5 101 2"), "ok\n");
  EXPECT_EQ(Cmd("error 5 202 3"), "ok\n");
  // The error flag travels in the alive message, so the test waits for the next one.
  RunFor(5s);
  auto alive = Take();
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_TRUE(alive[0].data[4] & 0x08) << "error flag";

  auto newest = Ask(Req(5, wire::kError, 0, 0));
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].h.id_type, wire::kError);
  EXPECT_EQ(newest[0].h.object, 0);
  EXPECT_FALSE(newest[0].h.request);
  // Latest index 2, three bytes of time from the wall_time hook, address 3, then text 202 with its
  // low byte first. Object 0 is the newest entry and object 1 the one before.
  EXPECT_EQ(newest[0].data, (std::vector<uint8_t>{2, 0, 0xC9, 0x73, 0x53, 3, 202, 0}));
  auto older = Ask(Req(5, wire::kError, 0, 1));
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].h.object, 1);
  EXPECT_EQ(older[0].data[5], 2);
  EXPECT_EQ(older[0].data[6], 101);
  for (uint16_t past : {2, 63}) {
    auto end = Ask(Req(5, wire::kError, 0, past));
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].h.object, past);
    EXPECT_EQ(end[0].data, (std::vector<uint8_t>{2, 0})) << "latest index only";
  }

  // Error LED off: acknowledged without data, the flag goes, the memory stays.
  auto ack = Ask(Req(5, wire::kError, 1, 0));
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.loop, 1);
  EXPECT_TRUE(ack[0].data.empty());
  RunFor(5s);
  EXPECT_FALSE(Take()[0].data[4] & 0x08);
  EXPECT_EQ(Ask(Req(5, wire::kError, 0, 0))[0].data.size(), 8u);
}

TEST_F(SimulatorTest, ErrorAtAGivenTimeOfTheDevicesClock) {
  Make({"addr=5"});
  Take();
  EXPECT_EQ(Cmd("error 5 7 1 12-31T23:59:57"), "ok\n");
  auto entry = Ask(Req(5, wire::kError, 0, 0));
  ASSERT_EQ(entry.size(), 1u);
  // The stamp is packed into three bytes. 0xFB holds minute 59 under the low two bits of the hour,
  // 0xFD the rest of hour 23 under day 31, and 0xBC month 12 under the seconds in steps of five:
  // 57 s becomes 11 and reads back as 55 s.
  EXPECT_EQ(entry[0].data, (std::vector<uint8_t>{1, 0, 0xFB, 0xFD, 0xBC, 1, 7, 0}));
}

TEST_F(SimulatorTest, ErrorMemoryKeepsTheNewestSixtyFour) {
  Make({"addr=5"});
  for (int i = 1; i <= 70; ++i) ASSERT_EQ(Cmd("error 5 " + std::to_string(i)), "ok\n");
  Take();
  auto oldest = Ask(Req(5, wire::kError, 0, 63));
  // Of 70 errors the last 64 remain, numbers 7 to 70, so index 63 is number 7. The latest index
  // goes on counting to 70 and does not stop at the size of the memory.
  EXPECT_EQ(oldest[0].data, (std::vector<uint8_t>{70, 0, 0xC9, 0x73, 0x53, 0, 7, 0}));
  EXPECT_EQ(Ask(Req(5, wire::kError, 0, 64))[0].data.size(), 2u);
}

TEST_F(SimulatorTest, ObjectTableReadsWritesAndAlwaysAnswers) {
  Make({"addr=5,loops=2"});
  Take();
  // The cases run in order against one device and build on each other: the two refused writes
  // answer 55.0 because the write before them took effect. An empty payload reads, any other
  // writes, and the answer holds the value in force afterwards. Set points are in tenths here, low
  // byte first: 0xC2, 0x01 is 450, or 45.0 degrees, and 0xE8, 0x04 is 125.6, which is out of
  // range.
  struct Case {
    const char* what;
    wire::Header h;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> answer;
  } cases[] = {
      {"read set point of loop 1", Req(5, 4, 1, object::kSetpoint), {}, {0xC2, 0x01}},
      {"write set point 55.0", Req(5, 4, 1, object::kSetpoint), {0x26, 0x02}, {0x26, 0x02}},
      {"write set point out of range", Req(5, 4, 1, object::kSetpoint), {0xE8, 0x04}, {0x26, 0x02}},
      {"write of the wrong size", Req(5, 4, 1, object::kSetpoint), {0x10}, {0x26, 0x02}},
      {"write op mode off", Req(5, 4, 0, object::kOpMode), {0}, {0}},
      {"serial number", Req(5, 4, 0, object::kSerialNumber), {}, {0xA5, 0x86, 0x01, 0x00}},
      {"loop object of a missing loop", Req(5, 4, 3, object::kSetpoint), {}, {}},
      {"DTemp on a loop without it", Req(5, 4, 1, object::kDTemp), {}, {}},
      {"unknown object", Req(5, 4, 0, 0x0999), {}, {}},
      {"other service", Req(5, 6, 2, 0x0042), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Ask(c.h, c.payload);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].h.request);
    EXPECT_EQ(r[0].h.id_type, c.h.id_type);
    EXPECT_EQ(r[0].h.object, c.h.object);
    EXPECT_EQ(r[0].h.loop, c.h.loop);
    EXPECT_EQ(r[0].data, c.answer);
  }
  auto q = Ask(Req(5, wire::kProcessData, 1, wire::kQuickInfoObject));
  // The object table counts in tenths and the quick info in halves, so 55.0 degrees is 550 there
  // and 110 here.
  EXPECT_EQ(q[0].data[7], 110) << "the written set point shows in the quick info";
  // Outputs follow the op mode only when the loops are stepped, so some time must pass after the
  // write.
  RunFor(3s);
  EXPECT_EQ(sim_->Device(5)->LoopAt(0).hg, 0) << "a loop switched off does not heat";
}

TEST_F(SimulatorTest, LoopsHeatTowardTheirSetPointAndCoolBelowIt) {
  Make({"addr=5,loops=1"});
  // A reference into the device, so each check below sees the loop as it is at that moment.
  const SimDevice::Loop& loop = sim_->Device(5)->LoopAt(0);
  RunFor(2s);
  EXPECT_GT(loop.hg, 0);
  RunFor(240s);
  EXPECT_NEAR(loop.temp, 40.0, 1.5);
  // The loop is near 40 degrees by now, so a set point of 25 forces it from heating to cooling.
  EXPECT_EQ(Cmd("setpoint 5 0 25"), "ok\n");
  RunFor(2s);
  EXPECT_EQ(loop.hg, 0);
  EXPECT_TRUE(loop.sv) << "cooling valve open";
  EXPECT_GT(loop.dv, 0);
  RunFor(600s);
  EXPECT_NEAR(loop.temp, 25.0, 1.5);
}

TEST_F(SimulatorTest, SilentDeviceNeitherAnnouncesNorAnswersUntilItComesBack) {
  Make({"addr=5"});
  Take();
  EXPECT_EQ(Cmd("silent 5"), "ok\n");
  // Four alive messages would fall into these 20 s.
  RunFor(20s);
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(Ask(Req(5, wire::kProcessData, 0, wire::kQuickInfoObject)).empty());
  EXPECT_EQ(Cmd("online 5"), "ok\n");
  // The clock has not moved: coming back makes the alive message due immediately instead of at the
  // next turn of the period.
  sim_->Advance();
  auto back = Take();
  ASSERT_EQ(back.size(), 1u) << "announces itself at once";
  EXPECT_TRUE(IsAlive(back[0]));

  EXPECT_EQ(Cmd("silent 5 12"), "ok\n");
  // Stops just short of the 12 s. The messages due at 5 s and 10 s must stay away, and the one
  // found after another 200 ms marks the return.
  RunFor(11900ms);
  EXPECT_TRUE(Take().empty());
  RunFor(200ms);
  EXPECT_EQ(CountAlive(Take()), 1u);
}

TEST_F(SimulatorTest, DeviceThatComesAndGoes) {
  // Present for 30 s, then gone for 20 s. The checks look at 29 s, at 49 s while it is still away,
  // and at 51 s, just after its return at 50 s.
  Make({"addr=5,cycle=30/20"});
  RunFor(29s);
  EXPECT_EQ(CountAlive(Take()), 6u);  // 0, 5, ... 25 s
  RunFor(20s);
  EXPECT_TRUE(Take().empty());
  RunFor(2s);
  EXPECT_EQ(CountAlive(Take()), 1u);
}

TEST_F(SimulatorTest, LateDeviceAnswersPastTheExchangeTimeout) {
  Make({"addr=5"});
  Take();
  EXPECT_EQ(Cmd("late 5 6000"), "ok\n");
  EXPECT_TRUE(Ask(Req(5, wire::kProcessData, 0, wire::kQuickInfoObject)).empty());
  // Only the alive message from 5 s may be there at 5.9 s. The answer is due at exactly 6 s, which
  // the next 100 ms reach because RunFor includes its end.
  RunFor(5900ms);
  auto before = Take();
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(CountAlive(before), 1u) << "alive messages keep their cadence";
  RunFor(100ms);
  auto answer = Take();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].h.object, wire::kQuickInfoObject);
}

TEST_F(SimulatorTest, DroppedRequestsGoUnansweredAndThoseAfterThemAreAnswered) {
  Make({"addr=5"});
  Take();
  // The count is used up by requests alone: the alive message between the two lost requests goes
  // out and does not lower it.
  EXPECT_EQ(Cmd("drop 5 2"), "ok\n");
  EXPECT_NE(Cmd("status 5").find(" drop=2 "), std::string::npos);
  EXPECT_TRUE(Ask(Req(5, wire::kProcessData, 0, 0x0010)).empty());
  RunFor(5s);
  EXPECT_EQ(CountAlive(Take()), 1u) << "alive messages go on";
  EXPECT_TRUE(Ask(Req(5, wire::kProcessData, 0, 0x0010)).empty());
  EXPECT_EQ(Ask(Req(5, wire::kProcessData, 0, 0x0010)).size(), 1u);
  EXPECT_EQ(sim_->GetStats().dropped, 2u);

  EXPECT_EQ(Cmd("drop 5 3"), "ok\n");
  // Cancels the three drops just ordered, so the next request is answered.
  EXPECT_EQ(Cmd("drop 5 off"), "ok\n");
  EXPECT_EQ(Ask(Req(5, wire::kProcessData, 0, 0x0010)).size(), 1u);
}

TEST_F(SimulatorTest, CorruptPayloads) {
  Make({"addr=5"});
  Take();
  EXPECT_EQ(Cmd("corrupt 5 short"), "ok\n");
  // Short payloads are cut to half: eight bytes become four, and the two bytes of an empty error
  // memory become one.
  EXPECT_EQ(Ask(Req(5, wire::kProcessData, 0, wire::kQuickInfoObject))[0].data.size(), 4u);
  EXPECT_EQ(Ask(Req(5, wire::kError, 0, 0))[0].data.size(), 1u);
  RunFor(5s);
  EXPECT_EQ(Take()[0].data.size(), 4u) << "alive message cut too";

  // Garbage aimed at the quick info only: over a few answers the bytes change while
  // the alive message stays intact.
  EXPECT_EQ(Cmd("corrupt 5 garbage quickinfo"), "ok\n");
  const auto first = Ask(Req(5, wire::kProcessData, 0, wire::kQuickInfoObject));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].data.size(), 8u);
  // Random bytes may repeat by chance, so up to eight further answers are compared before the test
  // gives up.
  bool differs = false;
  for (int i = 0; i < 8 && !differs; ++i) {
    auto r = Ask(Req(5, wire::kProcessData, 0, wire::kQuickInfoObject));
    differs = r[0].data != first[0].data;
  }
  EXPECT_TRUE(differs);
  RunFor(5s);
  auto alive = Take();
  ASSERT_EQ(alive.size(), 1u);
  // Four loops and no error flag. Reading this byte also shows that the new command replaced
  // "short", under which the message ended after four bytes.
  EXPECT_EQ(alive[0].data[4], 4) << "alive untouched";
  EXPECT_EQ(Cmd("corrupt 5 off"), "ok\n");
}

TEST_F(SimulatorTest, FloodsAtTheRequestedRate) {
  Make({"addr=5,loops=4"});
  Take();
  EXPECT_EQ(Cmd("flood 5 8000"), "ok\n");
  RunFor(1s);
  auto flood = Take();
  size_t quick = 0;
  for (const auto& s : flood) quick += s.h.object == wire::kQuickInfoObject && !s.h.request;
  // A little slack is left for the frames at both ends of the second.
  EXPECT_NEAR(static_cast<double>(quick), 8000.0, 20.0);
  EXPECT_EQ(Cmd("flood 5 off"), "ok\n");
  // The second from 1 s to 2 s holds no alive message either, so any frame found here would come
  // from the flood.
  RunFor(1s);
  EXPECT_TRUE(Take().empty());
}

TEST_F(SimulatorTest, RandomErrorsRaiseTheErrorFlag) {
  Make({"addr=5,errors=10"});
  RunFor(100s);
  const SimDevice* d = sim_->Device(5);
  EXPECT_TRUE(d->ErrorFlag());
  // The moments are random, so the number of errors is held only to a range.
  EXPECT_GE(d->LatestErrorIndex(), 6);
  EXPECT_LE(d->LatestErrorIndex(), 20);
}

TEST_F(SimulatorTest, ControlCommandsRefuseWhatTheyCannotDo) {
  // The devices differ in their loops so that "setpoint all 3 40" fits device 6 but not device 5.
  Make({"addr=5,loops=2", "addr=6,loops=4"});
  for (const char* bad : {"bogus", "silent", "silent 9", "silent x", "late 5 abc", "corrupt 5 weird",
                          "corrupt 5 short nosuchkind", "flood 5 10 xyz", "setpoint 5 3 40", "setpoint 5 0 101",
                          "setpoint all 3 40", "sensor 5 0 maybe", "cycle 5 10", "add addr=127", "add addr=5",
                          "add loops=2", "status 1 2", "drop 5", "drop 5 x", "drop 5 1.5", "drop 9 1",
                          "error 5 1 0 13-01T00:00:00", "error 5 1 0 1-31T00:00:00", "error 5 1 0 12-31T24:00:00",
                          "error 5 1 0 12-31 23:59:55"}) {
    // rfind from position 0 tests whether the answer begins with the prefix.
    EXPECT_EQ(Cmd(bad).rfind("error: ", 0), 0u) << bad;
  }
  // Loop 3 starts at 40 + 3 * 5 = 55 degrees; 40 here would mean that the command changed device 6
  // before it failed on device 5.
  EXPECT_EQ(sim_->Device(6)->LoopAt(3).setpoint, 55.0) << "a refused command for all changes none";
  EXPECT_EQ(Cmd(""), "");
  EXPECT_EQ(Cmd("add addr=7,loops=1"), "ok\n");
  const std::string status = Cmd("status 7");
  EXPECT_EQ(status.substr(0, 27), "device 7 online loops=1 ven");
  EXPECT_EQ(status.substr(status.size() - 3), "ok\n");
  EXPECT_EQ(Cmd("remove 7"), "ok\n");
  EXPECT_EQ(sim_->Device(7), nullptr);
  EXPECT_EQ(Cmd("quit"), "ok\n");
  EXPECT_TRUE(sim_->QuitRequested());
}

TEST(SimulatorLifetime, FrameQueuedForADestroyedSimulatorIsDropped) {
  auto port = std::make_shared<FakeCanPort>();
  // Holds the tasks back, unlike the fixture, which runs them at once; this is how an owner thread
  // with a queue behaves.
  std::vector<Simulator::Task> queued;
  {
    Simulator sim(port, Simulator::Options{}, Simulator::Hooks{});
    std::string err;
    DeviceConfig c;
    c.address = 5;
    ASSERT_TRUE(sim.AddDevice(c, &err));
    ASSERT_TRUE(sim.Start([&queued](Simulator::Task t) { queued.push_back(std::move(t)); }));
    port->Deliver(Frame(Req(5, wire::kProcessData, 0, wire::kQuickInfoObject)));
    EXPECT_TRUE(port->Written().empty()) << "handled on the owner thread, not in the port's callback";
  }
  ASSERT_EQ(queued.size(), 1u);
  // The task outlives its simulator. It must notice that and do nothing, neither reach into the
  // destroyed object nor write an answer to the port, which is still alive.
  queued[0]();
  EXPECT_TRUE(port->Written().empty());
}

}  // namespace
