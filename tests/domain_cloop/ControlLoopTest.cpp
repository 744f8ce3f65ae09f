/*
 * Exercises ControlLoop without a bus or a device: each quick info is built in memory and handed
 * straight to UpdateQuickInfo. From there its values take three paths: into the cache that GetData
 * and Get read, to the log client as text lines with a stamp, and to the observers. Sending is
 * limited by the connection state and by an interval, which is judged on the message stamps and on
 * a steady clock that a test can supply. The JSON from Get is compared with a property tree
 * rendered separately from the same cached values.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <array>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "FakeLogClient.h"
#include "ReferenceJson.h"
#include "domain/devices/ControlLoop.h"
#include "domain/devices/LoopObservers.h"
#include "util/Util.h"

namespace pt = boost::posix_time;
using domain::ControlLoop;
using domain::QuendoQuickInfoMessage;

namespace {

// A quick-info response: temperatures in tenths, outputs 0..127, set point in half degrees.
struct Values {
  // With the defaults a connected loop reports only RTemp, HG_Out and SollTemp: 215 reads as 21.5
  // and 50 half degrees as 25.0. The other outputs stay silent until their exist flag is set.
  int rtemp = 215;
  bool rtemp_exist = true, rtemp_err = false;
  int dtemp = 0;
  bool dtemp_exist = false;
  bool sv_out = false, sv_exist = false;
  int dv_out = 0;
  bool dv_exist = false;
  int hg_out = 64;
  bool hg_exist = true;
  int soll_half_degrees = 50;
};

// Packs the fields into two little-endian words and four single bytes. In the first word bits 0 to
// 10 hold the temperature, bit 11 its exist flag and bit 12 its error flag: 215 gives 0x0D7 |
// 0x800 = 0x8D7, sent as D7 08. The mask keeps the sign bits of a negative value out of the flags.
QuendoQuickInfoMessage Response(const Values& v, pt::ptime stamp) {
  const unsigned w0 = (v.rtemp & 0x7FF) | (v.rtemp_exist << 11) | (v.rtemp_err << 12);
  const unsigned w1 = (v.dtemp & 0x7FF) | (v.dtemp_exist << 11) | (v.sv_out << 14) | (v.sv_exist << 15);
  // dv_out and hg_out share their byte with the exist flag in bit 7, so a value above 127 would
  // set that flag by itself; 64 with the flag becomes 0xC0.
  const unsigned char data[8] = {static_cast<unsigned char>(w0 & 0xFF), static_cast<unsigned char>(w0 >> 8),
                                 static_cast<unsigned char>(w1 & 0xFF), static_cast<unsigned char>(w1 >> 8),
                                 static_cast<unsigned char>(v.dv_out | (v.dv_exist << 7)),
                                 static_cast<unsigned char>(v.hg_out | (v.hg_exist << 7)), 0,
                                 static_cast<unsigned char>(v.soll_half_degrees)};
  domain::QuendoFieldBusMessage raw(0x04FFC005u, data, 8);
  // The stamp is not part of the eight data bytes, so it has to be on the raw message before the
  // quick info is made from it.
  raw.SetTimestamp(stamp);
  return QuendoQuickInfoMessage(raw);
}

// Read once at start-up, so stamps derived from it are exact offsets: 31 seconds stay 31 seconds
// however slowly a test runs.
const pt::ptime kFarFuture = pt::microsec_clock::local_time() + pt::hours(1);

}  // namespace

TEST(ControlLoop, TemperatureLimitsExcludeBothBounds) {
  EXPECT_FALSE(ControlLoop::TempWithinLimits(-50.0f));
  EXPECT_FALSE(ControlLoop::TempWithinLimits(100.0f));
  // NaN compares false with every number, so it is refused only while the check asks whether the
  // value lies inside the limits. A check for lying outside them would let it through.
  EXPECT_FALSE(ControlLoop::TempWithinLimits(std::nanf("")));
  EXPECT_TRUE(ControlLoop::TempWithinLimits(-49.9f));
  EXPECT_TRUE(ControlLoop::TempWithinLimits(99.9f));
}

TEST(ControlLoop, SendsOnlyPlausibleValuesOfExistingOutputs) {
  auto log = std::make_shared<testsupport::FakeLogClient>();
  // The loop id is passed first and the device id second, but the names sent start with the
  // device: loop 0 of device 5 logs as "5.0.".
  auto loop = ControlLoop::Create("0", "5", log);
  Values v;
  v.rtemp = 1200;  // 120.0 degrees: implausible
  v.dv_exist = true;
  v.dv_out = 3;
  v.sv_exist = true;
  v.sv_out = true;
  // RTemp is dropped for its value and DTemp for its missing exist flag, and neither holds back
  // the values after it. SV_Out is a single bit and goes out as 100 when set.
  loop->UpdateQuickInfo(Response(v, kFarFuture), true);
  const std::string t = pt::to_simple_string(kFarFuture);
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"5.0.SV_Out 100 " + t, "5.0.DV_Out 3 " + t,
                                                    "5.0.HG_Out 64 " + t, "5.0.SollTemp 25.0 " + t}));
}

TEST(ControlLoop, SendsAtMostEveryThirtySecondsAndOnlyWhenConnected) {
  auto log = std::make_shared<testsupport::FakeLogClient>();
  auto loop = ControlLoop::Create("1", "7", log);
  Values v;
  v.hg_exist = false;  // no set point either
  // A call that sends nothing must not start the interval: the connected call below carries the
  // same stamp and has to get through.
  loop->UpdateQuickInfo(Response(v, kFarFuture), false);
  EXPECT_TRUE(log->Lines().empty()) << "not connected";
  EXPECT_EQ(loop->GetData().GetRTempStr(), "21.5") << "the cache follows anyway";

  loop->UpdateQuickInfo(Response(v, kFarFuture), true);
  ASSERT_EQ(log->Lines().size(), 1u);
  // The first 15 characters end with the blank before the stamp, so the comparison leaves the
  // stamp out.
  EXPECT_EQ(log->Lines()[0].substr(0, 15), "7.1.RTemp 21.5 ");
  // The interval counts from the last stamp sent and must be exceeded, not just reached: 20 and 30
  // seconds add nothing, 31 seconds add the second line. No clock is passed in, and real steady
  // time hardly moves during the test, so the stamps decide.
  loop->UpdateQuickInfo(Response(v, kFarFuture + pt::seconds(20)), true);
  loop->UpdateQuickInfo(Response(v, kFarFuture + pt::seconds(30)), true);
  EXPECT_EQ(log->Lines().size(), 1u);
  loop->UpdateQuickInfo(Response(v, kFarFuture + pt::seconds(31)), true);
  EXPECT_EQ(log->Lines().size(), 2u);
  // A stamp that is no time has no distance to the last one, so it must not release the values.
  loop->UpdateQuickInfo(Response(v, pt::ptime(pt::not_a_date_time)), true);
  EXPECT_EQ(log->Lines().size(), 2u);
}

// Every observer sees every poll answer, also the ones Graphite skips (too soon, not
// connected): the history and the fault events are made from them.
TEST(ControlLoop, ObserversSeeEveryQuickInfoInTheOrderTheyWereAdded) {
  struct Recorder : domain::ILoopObserver {
    // Only a reference to the list is kept. The list is declared before the observers and the
    // loop, so it is destroyed after them.
    Recorder(std::vector<std::string>& seen, std::string name) : seen_(seen), name_(std::move(name)) {}
    void OnQuickInfo(const std::string& device_id, const std::string& loop_id, const QuendoQuickInfoMessage& message,
                     bool connected) override {
      seen_.push_back(name_ + " " + device_id + "." + loop_id + " " + message.GetRTempStr() + (connected ? " c" : " d"));
    }
    std::vector<std::string>& seen_;
    const std::string name_;
  };
  std::vector<std::string> seen;
  auto observers = std::make_shared<domain::LoopObservers>();
  observers->Add(std::make_shared<Recorder>(seen, "a"));
  // A null observer is skipped: the expected calls below go from "a" straight to "b".
  observers->Add(nullptr);
  observers->Add(std::make_shared<Recorder>(seen, "b"));
  // Neither a log client nor a clock function is passed, and the observers must be served all the
  // same.
  auto loop = ControlLoop::Create("2", "9", nullptr, {}, observers);
  Values v;
  loop->UpdateQuickInfo(Response(v, kFarFuture), false);
  v.rtemp = 216;
  loop->UpdateQuickInfo(Response(v, kFarFuture + pt::seconds(5)), true);
  EXPECT_EQ(seen, (std::vector<std::string>{"a 9.2 21.5 d", "b 9.2 21.5 d", "a 9.2 21.6 c", "b 9.2 21.6 c"}));
}

// The box's clock may be set back or forward (through the API, by NTP, by hand): the
// stamps jump with it, steady time does not. No step may silence the loop for longer
// than the interval.
TEST(ControlLoop, AClockSetBackDelaysTheValuesNoLongerThanTheInterval) {
  struct Case {
    const char* name;
    pt::time_duration stamp_step;  // of the next quick info's stamp, after values went out
    std::chrono::seconds steady_step;
    bool sent;
  };
  // Values go out once either the stamps or steady time have moved past the interval. Set back an
  // hour, the stamps differ by -3600 s, so only the 31 s of steady time release them; set forward
  // an hour, the stamps release them although steady time moved 1 s.
  const Case cases[] = {
      {"set back an hour, 31 s later", -pt::hours(1), std::chrono::seconds(31), true},
      {"set back an hour, 20 s later", -pt::hours(1), std::chrono::seconds(20), false},
      {"set back a second, 31 s later", -pt::seconds(1), std::chrono::seconds(31), true},
      {"unchanged, 20 s later", pt::seconds(20), std::chrono::seconds(20), false},
      // Graphite files the values by their stamps, which are an hour apart.
      {"set forward an hour, 1 s later", pt::hours(1), std::chrono::seconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point steady{};
    auto log = std::make_shared<testsupport::FakeLogClient>();
    // The clock function reads the local variable by reference, so adding to steady below moves
    // the loop's time without any waiting.
    auto loop = ControlLoop::Create("0", "5", log, [&steady] { return steady; });
    Values v;
    v.hg_exist = false;  // RTemp only
    loop->UpdateQuickInfo(Response(v, kFarFuture), true);
    ASSERT_EQ(log->Lines().size(), 1u);

    steady += c.steady_step;
    loop->UpdateQuickInfo(Response(v, kFarFuture + c.stamp_step), true);
    const auto lines = log->Lines();
    // This has to be an ASSERT, because lines[1] is read next and exists only if the second call
    // sent something.
    ASSERT_EQ(lines.size(), c.sent ? 2u : 1u);
    if (c.sent) {
      EXPECT_EQ(lines[1], "5.0.RTemp 21.5 " + pt::to_simple_string(kFarFuture + c.stamp_step));
      // From there on the stamps count again.
      steady += std::chrono::seconds(20);
      // The stamp just sent is the new base, even where it is earlier than the first one: 20 s
      // after it nothing is sent, 31 s after it the third line follows.
      loop->UpdateQuickInfo(Response(v, kFarFuture + c.stamp_step + pt::seconds(20)), true);
      steady += std::chrono::seconds(11);
      loop->UpdateQuickInfo(Response(v, kFarFuture + c.stamp_step + pt::seconds(31)), true);
      EXPECT_EQ(log->Lines().size(), 3u);
    }
  }
}

// The loop's answer as it was built before the loop wrote JSON itself.
boost::property_tree::ptree ReferenceTree(const QuendoQuickInfoMessage& q) {
  // A put of a new key appends it, so the order of these calls is the order of the rendered
  // members. A dot in a key opens a subtree, which gathers the QInfo values in one nested object.
  boost::property_tree::ptree tree;
  tree.put("RTemp", q.GetRTempStr());
  tree.put("RTemp_Exist", q.GetRTempExistStr());
  tree.put("RTemp_Err", q.GetRTempErrStr());
  tree.put("RTemp_Info", q.GetRTempInfoStr());
  tree.put("Reg_Err", q.GetRegErrStr());
  tree.put("Reg_Info", q.GetRegInfoStr());
  tree.put("DTemp", q.GetDTempStr());
  tree.put("DTemp_Exist", q.GetDTempExistStr());
  tree.put("DTemp_Err", q.GetDTempErrStr());
  tree.put("DTemp_Info", q.GetDTempInfoStr());
  tree.put("SV_Out", q.GetSVOutStr());
  tree.put("SV_Exist", q.GetSVExistStr());
  tree.put("DV_Out", q.GetDVOutStr());
  tree.put("DV_Exist", q.GetDVExistStr());
  tree.put("HG_Out", q.GetHGOutStr());
  tree.put("HG_Exist", q.GetHGExistStr());
  tree.put("QInfo.DV_Err", q.GetQInfo_DVErrStr());
  tree.put("QInfo.DV_Info", q.GetQInfo_DVInfoStr());
  tree.put("QInfo.HG_Err", q.GetQInfo_HGErrStr());
  tree.put("QInfo.HG_Info", q.GetQInfo_HGInfoStr());
  tree.put("QInfo.SV_Err", q.GetQInfo_SVErrStr());
  tree.put("QInfo.SV_Info", q.GetQInfo_SVInfoStr());
  tree.put("QInfo.Op_Mode", q.GetQInfo_OPModeStr());
  tree.put("SollTemp", q.GetSollTempStr());
  tree.put("timestamp", util::PTimeToString(q.GetTimestamp()));
  return tree;
}

// The result type is left at its default and the loop must set it to JSON_TEXT. The any_cast
// throws if the data is not exactly a std::string.
std::string Rendered(ControlLoop& loop) {
  remoteitf::CallParameter out;
  loop.Get({}, &out);
  EXPECT_EQ(out.type, remoteitf::CallParameter::JSON_TEXT);
  return boost::any_cast<std::string>(out.data);
}

TEST(ControlLoop, GetRendersTheCacheInOrder) {
  auto loop = ControlLoop::Create("0", "5", nullptr);
  // A loop that has had no update still answers with every member, as zeros and with a stamp that
  // is no time, so clients need no special case for it.
  EXPECT_EQ(Rendered(*loop),
            "{\"RTemp\":\"0.0\",\"RTemp_Exist\":\"0\",\"RTemp_Err\":\"0\",\"RTemp_Info\":\"0\",\"Reg_Err\":\"0\","
            "\"Reg_Info\":\"0\",\"DTemp\":\"0.0\",\"DTemp_Exist\":\"0\",\"DTemp_Err\":\"0\",\"DTemp_Info\":\"0\","
            "\"SV_Out\":\"0\",\"SV_Exist\":\"0\",\"DV_Out\":\"0\",\"DV_Exist\":\"0\",\"HG_Out\":\"0\","
            "\"HG_Exist\":\"0\",\"QInfo\":{\"DV_Err\":\"0\",\"DV_Info\":\"0\",\"HG_Err\":\"0\",\"HG_Info\":\"0\","
            "\"SV_Err\":\"0\",\"SV_Info\":\"0\",\"Op_Mode\":\"0\"},\"SollTemp\":\"0.0\","
            "\"timestamp\":\"not-a-date-time\"}");
  // An output type preset by the caller is checked, and one that the loop cannot fill is refused.
  remoteitf::CallParameter file;
  file.type = remoteitf::CallParameter::FILE_PATH;
  EXPECT_THROW(loop->Get({}, &file), std::invalid_argument);
}

// One loop through every case: an answer kept from the values before must never be served.
TEST(ControlLoop, AnswerIsWhatTheTreeRendererWroteAfterEveryUpdate) {
  struct Case {
    const char* name;
    std::array<uint8_t, 8> bytes;
    pt::ptime stamp;
  };
  const pt::ptime noon(boost::gregorian::date(2026, 12, 14), pt::hours(12) + pt::microseconds(123456));
  // Raw bytes reach flag combinations that Response cannot build, and the stamps include the
  // special values that have no calendar date. The typical row reads as RTemp 21.5 (0x0D7 = 215),
  // HG_Out 40 (0xA8 without bit 7) and SollTemp 22.0 (0x2C = 44 half degrees).
  const Case cases[] = {
      {"zero", {}, pt::ptime(pt::not_a_date_time)},
      {"all bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, noon},
      {"negative temperatures", {0x01, 0x0C, 0xFF, 0x0F, 0x00, 0x00, 0x40, 0x00}, noon + pt::seconds(59)},
      {"alternating bits", {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}, pt::ptime(pt::pos_infin)},
      {"other alternation", {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA}, pt::ptime(pt::neg_infin)},
      {"typical", {0xD7, 0x08, 0x00, 0x00, 0x00, 0xA8, 0x00, 0x2C}, noon - pt::hours(11)},
  };
  auto loop = ControlLoop::Create("0", "5", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::QuendoFieldBusMessage raw(0x04FFC005u, c.bytes.data(), 8);
    raw.SetTimestamp(c.stamp);
    loop->UpdateQuickInfo(QuendoQuickInfoMessage(raw), false);
    // The expected text is made from the loop's own cached values, so this checks how they are
    // rendered, not how the bytes are decoded.
    const std::string expected = testsupport::ReferenceJson(ReferenceTree(loop->GetData()));
    EXPECT_EQ(Rendered(*loop), expected);
    EXPECT_EQ(Rendered(*loop), expected) << "asked again";
  }
}

TEST(ControlLoop, ReadersCopyWhileTheEventLoopUpdates) {
  auto loop = ControlLoop::Create("0", "5", nullptr);
  // One thread writes and this one reads. The temperature changes with each update, so an answer
  // left over from an earlier update differs from the right one; the last update has i = 1999,
  // which gives 499 or 49.9 degrees.
  std::thread writer([&] {
    Values v;
    for (int i = 0; i < 2000; ++i) {
      v.rtemp = i % 500;
      loop->UpdateQuickInfo(Response(v, kFarFuture), false);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    remoteitf::CallParameter out;
    loop->Get({}, &out);
  }
  // After the join the cache no longer changes, so Get and GetData below are certain to see the
  // same values.
  writer.join();
  // An answer rendered from values older than the last update is never kept.
  EXPECT_EQ(Rendered(*loop), testsupport::ReferenceJson(ReferenceTree(loop->GetData())));
}
