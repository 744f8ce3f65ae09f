// The device's encoder against the documented identifier words and payload layouts.

#include <gtest/gtest.h>

#include <vector>

#include "simulator/DeviceWire.h"

using namespace devsim::wire;

namespace {

// Takes only the first len bytes, so comparing the vectors checks the payload's length as well as
// its contents.
std::vector<uint8_t> Bytes(const Payload& p) { return {p.bytes.begin(), p.bytes.begin() + p.len}; }

Header Make(uint8_t id_type, uint8_t loop, uint16_t object, bool request, uint8_t device) {
  Header h;
  h.id_type = id_type;
  h.loop = loop;
  h.object = object;
  h.request = request;
  h.device = device;
  return h;
}

// The word holds, from bit 0 up, 7 bits device, 1 bit request, 14 bits object, 2 bits loop and 5
// bits type. For the quick-info request this is 5 + 0x80 + 0x3FF000 + 0x400000 + 0x04000000 =
// 0x047FF085.
TEST(DeviceWire, IdentifierWordsMatchTheWorkedExamples) {
  struct Case {
    const char* what;
    Header header;
    uint32_t word;
  } cases[] = {
      {"alive of device 5", Make(0, 0, 0, false, 5), 0x00000005},
      {"quick-info request to device 5, loop 1", Make(4, 1, 0x3FF0, true, 5), 0x047FF085},
      {"error-list request to device 0x12, id 2", Make(3, 0, 2, true, 0x12), 0x03000292},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PackId(c.header), c.word);
    // The frame's identifier carries bit 31 on top of the 29-bit word, and UnpackId has to ignore
    // it.
    EXPECT_EQ(MakeFrame(c.header, Payload{}).identifier, c.word | 0x80000000u);
    const Header back = UnpackId(c.word | 0x80000000u);
    EXPECT_EQ(back.id_type, c.header.id_type);
    EXPECT_EQ(back.loop, c.header.loop);
    EXPECT_EQ(back.object, c.header.object);
    EXPECT_EQ(back.request, c.header.request);
    EXPECT_EQ(back.device, c.header.device);
  }
  // The CAN flag bits never leak into the fields.
  const Header all = UnpackId(0xFFFFFFFF);
  EXPECT_EQ(all.id_type, 31);
  EXPECT_EQ(all.loop, 3);
  EXPECT_EQ(all.object, 0x3FFF);
  EXPECT_TRUE(all.request);
  EXPECT_EQ(all.device, 127);
}

// Numbers wider than a byte go low byte first: 300 is 0x012C and is sent as 0x2C, 0x01. The error
// flag adds 8 to the loop count, so 4 becomes 0x0C.
TEST(DeviceWire, AlivePayload) {
  Identity id;
  id.vendor = 5;
  id.type = 2;
  id.major = 1;
  id.minor = 5;
  EXPECT_EQ(Bytes(EncodeAlive(id, 3, false, 0)), (std::vector<uint8_t>{0x05, 0x02, 0x01, 0x05, 0x03, 0, 0, 0}));
  // Error flag in bit 3 beside the loop count; the board temperature in bytes 6 and 7.
  EXPECT_EQ(Bytes(EncodeAlive(id, 4, true, 300)), (std::vector<uint8_t>{0x05, 0x02, 0x01, 0x05, 0x0C, 0, 0x2C, 0x01}));
}

TEST(DeviceWire, QuickInfoValues) {
  QuickInfo q;
  // -2.5 becomes -25 tenths, in 11-bit two's complement 0x7E7. Byte 0 takes 0xE7, and byte 1 takes
  // the upper three bits, 7, plus 0x08 for rtemp_exist, giving 0x0F. The setpoint of 21.5 is sent
  // as 43 half degrees, 0x2B.
  q.rtemp = ClampTenths(-2.5);
  q.rtemp_exist = true;
  q.setpoint = HalfDegrees(21.5);
  const auto b = Bytes(EncodeQuickInfo(q));
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b[0], 0xE7);
  EXPECT_EQ(b[1], 0x0F);
  EXPECT_EQ(b[7], 0x2B);

  // Beyond the 11-bit range the value sticks to its end instead of wrapping.
  EXPECT_EQ(ClampTenths(120.0), 1023);
  EXPECT_EQ(ClampTenths(-200.0), -1024);
  // Starts afresh so that no value from the first part shows up in the bytes below.
  q = QuickInfo{};
  q.dtemp = ClampTenths(-200.0);
  q.op_mode = 3;
  q.dv_out = 127;
  q.hg_out = 5;
  const auto c = Bytes(EncodeQuickInfo(q));
  EXPECT_EQ(c[2], 0x00);
  EXPECT_EQ(c[3], 0x04);  // 0x400: -102.4, nothing spilt into the flag bits
  EXPECT_EQ(c[4], 0x7F);
  EXPECT_EQ(c[5], 0x05);
  // op_mode fills the top two bits of byte 6, so 3 gives 0xC0.
  EXPECT_EQ(c[6], 0xC0);
}

// Sets one flag at a time through a member pointer and compares all eight bytes, so a flag that
// lands on the wrong bit or touches a second one fails. This relies on a default QuickInfo
// encoding to zeros.
TEST(DeviceWire, QuickInfoFlagsLandOnTheirOwnBits) {
  struct Case {
    bool QuickInfo::*flag;
    size_t byte;
    uint8_t mask;
  } cases[] = {
      {&QuickInfo::rtemp_exist, 1, 0x08}, {&QuickInfo::rtemp_err, 1, 0x10}, {&QuickInfo::rtemp_info, 1, 0x20},
      {&QuickInfo::reg_err, 1, 0x40},     {&QuickInfo::reg_info, 1, 0x80},  {&QuickInfo::dtemp_exist, 3, 0x08},
      {&QuickInfo::dtemp_err, 3, 0x10},   {&QuickInfo::dtemp_info, 3, 0x20}, {&QuickInfo::sv_out, 3, 0x40},
      {&QuickInfo::sv_exist, 3, 0x80},    {&QuickInfo::dv_exist, 4, 0x80},  {&QuickInfo::hg_exist, 5, 0x80},
      {&QuickInfo::dv_err, 6, 0x01},      {&QuickInfo::dv_info, 6, 0x02},   {&QuickInfo::hg_err, 6, 0x04},
      {&QuickInfo::hg_info, 6, 0x08},     {&QuickInfo::sv_err, 6, 0x10},    {&QuickInfo::sv_info, 6, 0x20},
  };
  for (const auto& c : cases) {
    QuickInfo q;
    q.*c.flag = true;
    std::vector<uint8_t> expected(8, 0);
    expected[c.byte] = c.mask;
    // The cast makes the mask print as a number; a uint8_t would be printed as a character.
    EXPECT_EQ(Bytes(EncodeQuickInfo(q)), expected) << "byte " << c.byte << " mask " << int(c.mask);
  }
}

TEST(DeviceWire, ErrorEntryAndEndOfList) {
  ErrorStamp when;
  when.month = 12;
  when.day = 31;
  when.hour = 23;
  when.minute = 59;
  when.second = 57;  // 5-second resolution: sent as 11
  const auto b = Bytes(EncodeErrorEntry(0x0102, when, 7, 0x0304));
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(b[1], 0x01);
  // Read back the way the byte table lays the fields out.
  EXPECT_EQ(b[2] & 0x3F, 59);
  // The hour straddles two bytes: its low two bits sit on top of the minute in byte 2, its high
  // three at the bottom of byte 3. With 23:59 on day 31 the bytes are 0xFB and 0xFD.
  EXPECT_EQ((b[2] | b[3] << 8) >> 6 & 0x1F, 23);
  EXPECT_EQ(b[3] >> 3, 31);
  EXPECT_EQ(b[4] & 0x0F, 12);
  EXPECT_EQ(b[4] >> 4, 11);
  EXPECT_EQ(b[5], 7);
  EXPECT_EQ(b[6], 0x04);
  EXPECT_EQ(b[7], 0x03);

  // The end of the list carries just the two bytes of the first argument, low byte first, where an
  // entry has eight.
  EXPECT_EQ(Bytes(EncodeErrorEnd(0x0102)), (std::vector<uint8_t>{0x02, 0x01}));
}

}  // namespace
