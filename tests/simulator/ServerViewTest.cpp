// What the simulated devices send, read back through the server's own payload views.
// The two sides are written independently, so a field that one of them misplaces
// shows up here as a disagreement.

#include <gtest/gtest.h>

#include <random>

#include "domain/fieldbus/QuendoAliveMessage.h"
#include "domain/fieldbus/QuendoErrorMessage.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "simulator/SimDevice.h"

using namespace devsim;

namespace {

// Simulator and server meet only in the bytes of the raw frame here, so neither can cover up a
// mistake of the other.
domain::QuendoFieldBusMessage OnTheBus(const Reply& r) {
  const auto raw = wire::MakeFrame(r.header, r.payload);
  return domain::QuendoFieldBusMessage(raw.identifier, raw.data, raw.length);
}

SimDevice MakeDevice(const char* spec) {
  DeviceConfig c;
  std::string err;
  // EXPECT rather than ASSERT: an ASSERT returns without a value, which a function returning a
  // SimDevice does not allow.
  EXPECT_TRUE(ParseDeviceSpec(spec, &c, &err)) << err;
  return SimDevice(c);
}

TEST(ServerView, AliveMessage) {
  SimDevice d = MakeDevice("addr=5,loops=3,vendor=5,type=1,version=2.13");
  std::mt19937 rng(1);
  d.Step(1.0, rng);
  // Raised before the alive message is built, so that HasError() has a flag to find.
  d.RaiseError(9, 0, wire::ErrorStamp{});
  const domain::QuendoAliveMessage alive(OnTheBus(d.Alive()));
  EXPECT_TRUE(alive.IsAlive());
  EXPECT_EQ(alive.GetDeviceID(), 5);
  EXPECT_EQ(alive.GetVendorID(), 5);
  EXPECT_EQ(alive.GetDeviceType(), 1);
  EXPECT_EQ(alive.GetSoftwareVersionMajor(), 2);
  EXPECT_EQ(alive.GetSoftwareVersionMinor(), 13);
  EXPECT_EQ(alive.GetNumControlLoops(), 3);
  EXPECT_TRUE(alive.HasError());
  // The simulator's temperature is a double; rounded to float it can be compared exactly.
  EXPECT_EQ(alive.GetTemperature(), static_cast<float>(d.BoardTemperature()));
}

TEST(ServerView, QuickInfoInSeveralStatesOfTheLoops) {
  SimDevice d = MakeDevice("addr=9,loops=4");
  std::mt19937 rng(7);
  // The states are set before the steps, so the outputs have thirty seconds to follow them. Loops
  // 0 and 2 are left as they start.
  d.LoopAt(1).sensor_fault = true;
  d.SetSetpoint(3, 22.5);
  d.LoopAt(3).temp = 35.0;  // above its set point: cooling
  for (int second = 0; second < 30; ++second) d.Step(1.0, rng);
  for (uint8_t loop = 0; loop < 4; ++loop) {
    SCOPED_TRACE("loop " + std::to_string(loop));
    // Nothing steps the device between this line and the next, so the raw values and the encoded
    // message describe the same moment.
    const wire::QuickInfo q = d.QuickInfoData(loop);
    const domain::QuendoQuickInfoMessage m(OnTheBus(d.QuickInfoOf(loop)));
    EXPECT_TRUE(m.IsQuickInfoResponse());
    EXPECT_EQ(m.GetControlLoop(), loop);
    EXPECT_EQ(m.GetDeviceID(), 9);
    // Temperatures travel in tenths of a degree and set points in halves: 22.5 degrees goes out as
    // 45, and the blind loop's -102.4 is a raw -1024.
    EXPECT_FLOAT_EQ(m.GetRTemp(), q.rtemp / 10.0f);
    EXPECT_FLOAT_EQ(m.GetDTemp(), q.dtemp / 10.0f);
    EXPECT_FLOAT_EQ(m.GetSollTemp(), q.setpoint / 2.0f);
    EXPECT_EQ(m.GetHGOut(), q.hg_out);
    EXPECT_EQ(m.GetDVOut(), q.dv_out);
    EXPECT_EQ(m.GetQInfo_OPMode(), q.op_mode);
    EXPECT_EQ(m.GetRTempExist(), q.rtemp_exist);
    EXPECT_EQ(m.GetRTempErr(), q.rtemp_err);
    EXPECT_EQ(m.GetRTempInfo(), q.rtemp_info);
    EXPECT_EQ(m.GetRegErr(), q.reg_err);
    EXPECT_EQ(m.GetRegInfo(), q.reg_info);
    EXPECT_EQ(m.GetDTempExist(), q.dtemp_exist);
    EXPECT_EQ(m.GetSVOut(), q.sv_out);
    EXPECT_EQ(m.GetSVExist(), q.sv_exist);
    EXPECT_EQ(m.GetDVExist(), q.dv_exist);
    EXPECT_EQ(m.GetHGExist(), q.hg_exist);
    EXPECT_EQ(m.GetQInfo_DVInfo(), q.dv_info);
    EXPECT_EQ(m.GetQInfo_HGErr(), q.hg_err);
    EXPECT_EQ(m.GetQInfo_HGInfo(), q.hg_info);
    EXPECT_EQ(m.GetQInfo_SVInfo(), q.sv_info);
  }
  // The states above are the ones meant: a blind loop, a heating one, a cooling one.
  EXPECT_EQ(domain::QuendoQuickInfoMessage(OnTheBus(d.QuickInfoOf(1))).GetRTemp(), -102.4f);
  // Loop 2 was left alone and must be heating toward its own set point.
  EXPECT_GT(domain::QuendoQuickInfoMessage(OnTheBus(d.QuickInfoOf(2))).GetHGOut(), 0u);
  // Loop 3 started at 35 degrees with a set point of 22.5, far enough above it that the valve is
  // still open after thirty seconds.
  EXPECT_TRUE(domain::QuendoQuickInfoMessage(OnTheBus(d.QuickInfoOf(3))).GetSVOut());
}

TEST(ServerView, ErrorListEntriesAndTheirEnd) {
  SimDevice d = MakeDevice("addr=12,loops=1");
  // The stamp has no year. Its seconds are a multiple of five because the wire format keeps them
  // in steps of five.
  wire::ErrorStamp when;
  when.month = 2;
  when.day = 28;
  when.hour = 23;
  when.minute = 59;
  when.second = 55;
  // Text 300 does not fit in one byte, so a view that read only the low byte would give 44.
  d.RaiseError(300, 4, when);
  d.RaiseError(301, 5, wire::ErrorStamp{});

  Reply r;
  // Message id 0 is the newest entry, here text 301, so id 1 must be text 300. The latest index of
  // 2 says that two errors were raised. The low bits of the identifier hold the device address 12.
  ASSERT_TRUE(d.Answer(wire::UnpackId(0x03000180 | 12), {}, &r));  // error message id 1
  const domain::QuendoErrorMessage older(OnTheBus(r));
  EXPECT_TRUE(older.IsErrorListResponse());
  EXPECT_EQ(older.GetErrorMsgID(), 1);
  EXPECT_EQ(older.GetLatestErrorIndex(), 2);
  ASSERT_TRUE(older.HasData());
  EXPECT_EQ(older.GetTextID(), 300);
  EXPECT_EQ(older.GetErrorAddr(), 4);
  // A fixed date instead of the clock: the view takes the missing year from it, and 28 February
  // then falls in 2026 whenever the test runs.
  const boost::posix_time::ptime now(boost::gregorian::date(2026, 6, 1));
  EXPECT_EQ(older.GetErrorTimestamp(now),
            boost::posix_time::ptime(boost::gregorian::date(2026, 2, 28), boost::posix_time::time_duration(23, 59, 55)));

  // The device still answers past the end of its list. HasData() is what tells a reader to stop,
  // while the latest index is sent as before.
  ASSERT_TRUE(d.Answer(wire::UnpackId(0x03000280 | 12), {}, &r));  // id 2: past the last entry
  const domain::QuendoErrorMessage end(OnTheBus(r));
  EXPECT_EQ(end.GetErrorMsgID(), 2);
  EXPECT_FALSE(end.HasData());
  EXPECT_EQ(end.GetLatestErrorIndex(), 2);
}

}  // namespace
