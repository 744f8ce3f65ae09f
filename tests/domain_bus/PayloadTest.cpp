// Payload views: alive, error-list and quick-info messages.

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <string>

#include "BusTestSupport.h"
#include "domain/fieldbus/QuendoAliveMessage.h"
#include "domain/fieldbus/QuendoErrorMessage.h"
#include "domain/fieldbus/QuendoQuickInfoMessage.h"

using domain::QuendoAliveMessage;
using domain::QuendoErrorMessage;
using domain::QuendoQuickInfoMessage;
using Msg = domain::QuendoFieldBusMessage;
using Bytes = std::vector<uint8_t>;
namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

// The word may leave out bit 31, as the getter adds it. The length is narrowed to unsigned char
// and the constructor keeps at most eight bytes, so payloads should stay within eight.
Msg WithPayload(uint32_t word, const Bytes& payload) {
  return Msg(word, payload.data(), static_cast<unsigned char>(payload.size()));
}

// Error-list response of device 0x12 with the given time-stamp fields.
Msg ErrorResponse(unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second5,
                  uint16_t latest_index = 7, uint8_t addr = 0x21, uint16_t text_id = 0x1234) {
  // Packs minute, hour, day, month and five-second steps upwards from bit 0, in 6, 5, 5, 4 and 4
  // bits. 15 June 13:45:55 gives 0xB67B6D, with 55 seconds stored as 11. Nothing is masked, so a
  // value too large for its field would run into the next one; minute 63, hour 31 and month 15 are
  // the largest that fit.
  const uint32_t stamp = minute | (hour << 6) | (day << 11) | (month << 16) | (second5 << 20);
  // Numbers of more than one byte go low byte first: 0xB67B6D is sent as 6D 7B B6. The word
  // 0x03000212 is an error response with identifier 2 from device 0x12.
  return WithPayload(0x03000212, {static_cast<uint8_t>(latest_index), static_cast<uint8_t>(latest_index >> 8),
                                  static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
                                  static_cast<uint8_t>(stamp >> 16), addr, static_cast<uint8_t>(text_id),
                                  static_cast<uint8_t>(text_id >> 8)});
}

// Adds the time as a duration to midnight of the date, the same arithmetic by which the expected
// results roll over.
pt::ptime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return pt::ptime(gr::date(y, mo, d), pt::hours(h) + pt::minutes(mi) + pt::seconds(s));
}

}  // namespace

// The fifth byte holds the loop count in its low three bits and the error flag in bit 3. 0x0E
// gives count 6 with the flag set, and 6 is read as 0; 0xF4 gives 4 without the flag. The
// temperature is the last two bytes, low byte first and unsigned, so 2C 01 is 0x012C, or 300.
TEST(QuendoAliveMessage, DecodesPayload) {
  struct Case {
    const char* name;
    Bytes payload;
    unsigned vendor, type, major, minor, loops;
    bool error;
    // Whole numbers up to 65535 are exact in a float, so the test can compare with EXPECT_EQ.
    float temperature;
  } cases[] = {
      {"five bytes", {0x05, 0x02, 0x01, 0x05, 0x03}, 5, 2, 1, 5, 3, false, 0.0f},
      {"loops 6 read as 0, error flag", {1, 1, 1, 1, 0x0E}, 1, 1, 1, 1, 0, true, 0.0f},
      {"four loops, high bits ignored", {1, 1, 1, 1, 0xF4}, 1, 1, 1, 1, 4, false, 0.0f},
      {"temperature", {5, 1, 2, 0, 0x0A, 0, 0x2C, 0x01}, 5, 1, 2, 0, 2, true, 300.0f},
      {"temperature unsigned", {5, 1, 2, 0, 0, 0, 0xFF, 0xFF}, 5, 1, 2, 0, 0, false, 65535.0f},
      {"seven bytes: no temperature", {5, 1, 2, 0, 0, 0, 0x2C}, 5, 1, 2, 0, 0, false, 0.0f},
      {"two bytes", {9, 8}, 9, 8, 0, 0, 0, false, 0.0f},
      {"empty", {}, 0, 0, 0, 0, 0, false, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Missing bytes read as zero and do not fail: two bytes still give vendor and type. The
    // temperature needs both of its bytes, so a seven-byte payload gives 0.
    const QuendoAliveMessage alive(WithPayload(0x00000005, c.payload));
    EXPECT_EQ(alive.GetVendorID(), c.vendor);
    EXPECT_EQ(alive.GetDeviceType(), c.type);
    EXPECT_EQ(alive.GetSoftwareVersionMajor(), c.major);
    EXPECT_EQ(alive.GetSoftwareVersionMinor(), c.minor);
    EXPECT_EQ(alive.GetNumControlLoops(), c.loops);
    EXPECT_EQ(alive.HasError(), c.error);
    EXPECT_EQ(alive.GetTemperature(), c.temperature);
    EXPECT_EQ(alive.GetDeviceID(), 5);
  }
}

TEST(QuendoAliveMessage, BuildsTheBoxsAliveMessage) {
  // The arguments are vendor, type, device, major version, minor version and the byte with loop
  // count and error flag. The device goes into the identifier word and not into the payload. 0x0A
  // reads back as two loops with an error.
  const QuendoAliveMessage long_form(5, 1, 9, 2, 0, 0x0A);
  EXPECT_EQ(long_form.GetData(), (Bytes{0x05, 0x01, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x00}));
  // Type, identifier, loop and direction are all zero in an alive message, so the word is the
  // device number plus bit 31.
  EXPECT_EQ(long_form.GetIdentifierRaw(), 0x80000009u);
  EXPECT_TRUE(long_form.IsAlive());
  EXPECT_EQ(long_form.GetNumControlLoops(), 2);
  EXPECT_TRUE(long_form.HasError());

  const QuendoAliveMessage short_form(5, 2, 127, 1, 5, 0);
  // The same constructor gives five bytes here and eight above, so callers must not count on one
  // fixed length.
  EXPECT_EQ(short_form.GetData(), (Bytes{0x05, 0x02, 0x01, 0x05, 0x00}));
  EXPECT_EQ(short_form.GetDeviceID(), 127);
  EXPECT_EQ(short_form.GetIdentifierRaw(), 0x8000007Fu);
}

TEST(QuendoErrorMessage, BuildsRequest) {
  const QuendoErrorMessage request(0x12, 2, false);
  // 0x83000292 is bit 31, type 3, identifier 2 in bits 8 and up, the request bit 0x80 and device
  // 0x12. The requested message number travels as the identifier, which is why the payload can be
  // empty.
  EXPECT_EQ(request.GetIdentifierRaw(), 0x83000292u);
  EXPECT_TRUE(request.GetData().empty());
  EXPECT_EQ(request.GetErrorMsgID(), 2);

  const QuendoErrorMessage loop_request(0x12, 2, true);
  EXPECT_EQ(loop_request.GetControlLoop(), 1);
  // The last argument selects loop 1, which adds 0x00400000 to the word of the request above.
  EXPECT_EQ(loop_request.GetIdentifierRaw(), 0x83400292u);
}

TEST(QuendoErrorMessage, DecodesFullPayload) {
  const QuendoErrorMessage error(ErrorResponse(6, 15, 13, 45, 11, 0x0102, 0x21, 0x1234));
  EXPECT_TRUE(error.HasData());
  EXPECT_EQ(error.GetLatestErrorIndex(), 0x0102);
  EXPECT_EQ(error.GetErrorAddr(), 0x21);
  EXPECT_EQ(error.GetTextID(), 0x1234);
  EXPECT_EQ(error.GetErrorMsgID(), 2);
  // The five-second field 11 becomes 55 seconds. The year is not in the payload; 2025 follows from
  // the time passed in, two weeks after the error.
  EXPECT_EQ(error.GetErrorTimestamp(At(2025, 7, 1, 8)), At(2025, 6, 15, 13, 45, 55));
}

TEST(QuendoErrorMessage, ShortPayloadReadsLatestIndexOnly) {
  const QuendoErrorMessage two(WithPayload(0x03000212, {0x34, 0x12}));
  // A payload too short for the whole record still gives the latest index, while the other fields
  // read as zero. Callers need HasData to tell a real zero from a missing value.
  EXPECT_FALSE(two.HasData());
  EXPECT_EQ(two.GetLatestErrorIndex(), 0x1234);
  EXPECT_EQ(two.GetTextID(), 0);
  EXPECT_EQ(two.GetErrorAddr(), 0);
  EXPECT_TRUE(two.GetErrorTimestamp().is_not_a_date_time());
  // Without data the result is not_a_date_time, even with a time given. It must not go on to build
  // a date from month 0, which would throw.
  EXPECT_TRUE(two.GetErrorTimestamp(At(2025, 1, 1)).is_not_a_date_time());

  const QuendoErrorMessage one(WithPayload(0x03000212, {0x34}));
  // With one byte the high half of the index counts as zero.
  EXPECT_EQ(one.GetLatestErrorIndex(), 0x34);
  const QuendoErrorMessage none(WithPayload(0x03000212, {}));
  EXPECT_EQ(none.GetLatestErrorIndex(), 0);
}

// The payload has no year: the error gets the year that dates it nearest to now,
// among the years that have its date.
TEST(QuendoErrorMessage, TimestampYearIsTheNearestToNow) {
  // The distance to now picks the year. Seen from 31 December 2025, 1 June 12:00 is 212.5 days
  // back in 2025 but 152.5 days ahead in 2026, so 2026 wins. For 29 February just the leap years
  // compete, and around 2100, which is not one, they lie eight years apart: from February 2100 the
  // choice is between 2096 and 2104. A search of just the neighbouring years would miss them.
  struct Case {
    const char* name;
    // Raw field values, with seconds in steps of five. Values past the clock's range are allowed:
    // step 15 is 75 seconds, so 01:00 becomes 01:01:15, and hour 31 on 10 May becomes 07:00 on 11
    // May.
    unsigned month, day, hour, minute, second5;
    pt::ptime now, expected;
  } cases[] = {
      {"earlier this year", 3, 4, 5, 6, 1, At(2025, 6, 1), At(2025, 3, 4, 5, 6, 5)},
      {"31 December read on 2 January", 12, 31, 23, 59, 11, At(2025, 1, 2, 10), At(2024, 12, 31, 23, 59, 55)},
      {"device clock a little ahead", 1, 2, 20, 0, 0, At(2025, 1, 2, 10), At(2025, 1, 2, 20)},
      {"exactly one day ahead", 1, 3, 10, 0, 0, At(2025, 1, 2, 10), At(2025, 1, 3, 10)},
      {"more than one day ahead", 1, 3, 10, 0, 1, At(2025, 1, 2, 10), At(2025, 1, 3, 10, 0, 5)},
      // A device clock two days fast or slow, also across the turn of the year.
      {"device clock two days fast", 1, 6, 9, 0, 0, At(2027, 1, 4, 9), At(2027, 1, 6, 9)},
      {"device clock two days slow", 1, 2, 9, 0, 0, At(2027, 1, 4, 9), At(2027, 1, 2, 9)},
      {"two days fast on 30 December", 1, 1, 9, 0, 0, At(2026, 12, 30, 9), At(2027, 1, 1, 9)},
      {"two days slow on 1 January", 12, 30, 9, 0, 0, At(2027, 1, 1, 9), At(2026, 12, 30, 9)},
      {"1 January read at the turn of the year", 1, 1, 0, 0, 0, At(2026, 12, 31, 23, 59, 55), At(2027, 1, 1)},
      {"five months back is this year", 8, 1, 12, 0, 0, At(2025, 12, 31), At(2025, 8, 1, 12)},
      {"seven months ahead is last year", 8, 1, 12, 0, 0, At(2025, 1, 1), At(2024, 8, 1, 12)},
      {"seven months back reads as five ahead", 6, 1, 12, 0, 0, At(2025, 12, 31), At(2026, 6, 1, 12)},
      {"29 February in a leap year", 2, 29, 12, 0, 0, At(2024, 3, 1), At(2024, 2, 29, 12)},
      {"29 February read in a later year", 2, 29, 12, 0, 0, At(2025, 8, 1), At(2024, 2, 29, 12)},
      {"29 February ahead in a leap year", 2, 29, 12, 0, 0, At(2028, 2, 1), At(2028, 2, 29, 12)},
      {"29 February nearer the next leap year", 2, 29, 12, 0, 0, At(2027, 8, 1), At(2028, 2, 29, 12)},
      {"29 February across 2100", 2, 29, 0, 0, 0, At(2100, 2, 1), At(2096, 2, 29)},
      {"29 February after 2100", 2, 29, 0, 0, 0, At(2103, 5, 5), At(2104, 2, 29)},
      // Time fields beyond their range roll over, as a duration would.
      {"hour 31 rolls into next day", 5, 10, 31, 0, 0, At(2025, 6, 1), At(2025, 5, 11, 7)},
      {"minute 63 rolls into next hour", 5, 10, 1, 63, 0, At(2025, 6, 1), At(2025, 5, 10, 2, 3)},
      {"second field 15", 5, 10, 1, 0, 15, At(2025, 6, 1), At(2025, 5, 10, 1, 1, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QuendoErrorMessage error(ErrorResponse(c.month, c.day, c.hour, c.minute, c.second5));
    // Passing the time in keeps the expected years independent of the day the test runs.
    EXPECT_EQ(error.GetErrorTimestamp(c.now), c.expected);
  }
}

// Four bits can hold months up to 15 and the day field can hold 0, so a payload can carry dates
// that do not exist. They reach the caller as exceptions of the date library, so code that decodes
// bus data has to expect them.
TEST(QuendoErrorMessage, ImpossibleDatesRaiseTheCalendarsError) {
  const pt::ptime now = At(2024, 6, 1);
  EXPECT_THROW(QuendoErrorMessage(ErrorResponse(0, 10, 0, 0, 0)).GetErrorTimestamp(now), gr::bad_month);
  EXPECT_THROW(QuendoErrorMessage(ErrorResponse(13, 10, 0, 0, 0)).GetErrorTimestamp(now), gr::bad_month);
  EXPECT_THROW(QuendoErrorMessage(ErrorResponse(15, 10, 0, 0, 0)).GetErrorTimestamp(now), gr::bad_month);
  EXPECT_THROW(QuendoErrorMessage(ErrorResponse(5, 0, 0, 0, 0)).GetErrorTimestamp(now), gr::bad_day_of_month);
  // 30 February is missing from leap years too, so looking through other years cannot rescue it.
  // The search has to end with the error.
  EXPECT_THROW(QuendoErrorMessage(ErrorResponse(2, 30, 0, 0, 0)).GetErrorTimestamp(now), gr::bad_day_of_month);
  EXPECT_THROW(QuendoErrorMessage(ErrorResponse(4, 31, 0, 0, 0)).GetErrorTimestamp(now), gr::bad_day_of_month);
  // The clock-reading form agrees.
  EXPECT_THROW(QuendoErrorMessage(ErrorResponse(13, 10, 0, 0, 0)).GetErrorTimestamp(), gr::bad_month);
  // Uses the real clock, so the year found depends on when the test runs. A leap year must be
  // found in any case, and the check asks just for a real date.
  EXPECT_FALSE(QuendoErrorMessage(ErrorResponse(2, 29, 0, 0, 0)).GetErrorTimestamp().is_special());
}

TEST(QuendoQuickInfoMessage, DecodesValuesAndTexts) {
  // RTemp -2.5 with Exist; DTemp 102.3 with Err, Info, SV_Out; DV 127 exists; HG 5;
  // QInfo bits DV_Err, HG_Err, SV_Info, mode 2; SollTemp 21.5.
  const QuendoQuickInfoMessage q(WithPayload(0x047FF005, {0xE7, 0x0F, 0xFF, 0x73, 0xFF, 0x05, 0xA5, 0x2B}));
  // The first two bytes form 0x0FE7. The low eleven bits are 0x7E7, or 2023, which as a signed
  // number is 2023 - 2048 = -25 tenths. Bit 11 above them is the Exist flag.
  EXPECT_FLOAT_EQ(q.GetRTemp(), -2.5f);
  EXPECT_EQ(q.GetRTempStr(), "-2.5");
  EXPECT_EQ(q.GetRTempExistStr(), "1");
  // Joining the one-character texts checks several flags in one comparison; the position in the
  // string tells which one is wrong.
  EXPECT_EQ(q.GetRTempErrStr() + q.GetRTempInfoStr() + q.GetRegErrStr() + q.GetRegInfoStr(), "0000");
  // The second pair forms 0x73FF: the low eleven bits are 1023 tenths, bit 11 is clear, so Exist
  // is 0, and bits 12 to 14 are set.
  EXPECT_FLOAT_EQ(q.GetDTemp(), 102.3f);
  EXPECT_EQ(q.GetDTempStr(), "102.3");
  EXPECT_EQ(q.GetDTempExistStr() + q.GetDTempErrStr() + q.GetDTempInfoStr(), "011");
  EXPECT_TRUE(q.GetSVOut());
  // The switched output is a single bit, but its text is 100 or 0, not 1 or 0.
  EXPECT_EQ(q.GetSVOutStr(), "100");
  EXPECT_EQ(q.GetSVExistStr(), "0");
  // 0xFF splits into the Exist flag in the top bit and the value 127 in the other seven.
  EXPECT_EQ(q.GetDVOut(), 127u);
  EXPECT_EQ(q.GetDVOutStr(), "127");
  EXPECT_EQ(q.GetDVExistStr(), "1");
  EXPECT_EQ(q.GetHGOut(), 5u);
  EXPECT_EQ(q.GetHGOutStr(), "5");
  EXPECT_EQ(q.GetHGExistStr(), "0");
  EXPECT_EQ(q.GetQInfo_DVErrStr() + q.GetQInfo_DVInfoStr() + q.GetQInfo_HGErrStr() + q.GetQInfo_HGInfoStr() +
                q.GetQInfo_SVErrStr() + q.GetQInfo_SVInfoStr(),
            "101001");
  // 0xA5 is binary 10100101. The top two bits, 10, are the mode; the six below them are the flags
  // checked above, starting with DV_Err at bit 0.
  EXPECT_EQ(q.GetQInfo_OPMode(), 2u);
  EXPECT_EQ(q.GetQInfo_OPModeStr(), "2");
  // The last byte counts half degrees: 0x2B is 43, so 21.5.
  EXPECT_FLOAT_EQ(q.GetSollTemp(), 21.5f);
  EXPECT_EQ(q.GetSollTempStr(), "21.5");
}

// Covers the edges of the eleven-bit signed value: 0x400 is the lowest, -1024 tenths, 0x3FF the
// highest, 1023, and 0x7FF is -1. In 0xFFE2 the low bits are 0x7E2, which is 2018 - 2048 = -30,
// whatever the flags say.
TEST(QuendoQuickInfoMessage, SignedTemperatureRange) {
  struct Case {
    uint8_t lo, hi;
    float value;
    const char* text;
  } cases[] = {
      {0x00, 0x04, -102.4f, "-102.4"}, {0xFF, 0x07, -0.1f, "-0.1"}, {0xFF, 0x03, 102.3f, "102.3"},
      {0xE2, 0xFF, -3.0f, "-3.0"},  // flag bits above bit 10 do not change the value
      {0x00, 0x00, 0.0f, "0.0"},
  };
  for (const auto& c : cases) {
    // The same two bytes feed both temperatures, so both decoders are held to one table. The last
    // byte 0xFF checks that the set temperature is unsigned: 255 halves are 127.5.
    const QuendoQuickInfoMessage q(WithPayload(0x047FF005, {c.lo, c.hi, c.lo, c.hi, 0, 0, 0, 0xFF}));
    EXPECT_FLOAT_EQ(q.GetRTemp(), c.value) << c.text;
    EXPECT_EQ(q.GetRTempStr(), c.text);
    EXPECT_EQ(q.GetDTempStr(), c.text);
    EXPECT_EQ(q.GetSollTempStr(), "127.5");
  }
}

// The texts are written from whole tenths; they must stay what "%0.1f" made of the
// float values, for every value the payload can carry.
TEST(QuendoQuickInfoMessage, TemperatureTextsAreThePrintfTextsOfTheirValues) {
  const auto printed = [](float value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0.1f", static_cast<double>(value));
    return std::string(text);
  };
  // Runs through all 2048 patterns of the eleven-bit temperatures, the negative half included. The
  // low byte also serves as the set temperature, so its 256 values come round eight times.
  for (int raw = 0; raw < 0x800; ++raw) {
    const auto lo = static_cast<uint8_t>(raw & 0xFF);
    const auto hi = static_cast<uint8_t>(raw >> 8);
    const auto halves = static_cast<uint8_t>(raw & 0xFF);
    const QuendoQuickInfoMessage q(WithPayload(0x047FF005, {lo, hi, lo, hi, 0, 0, 0, halves}));
    SCOPED_TRACE("raw " + std::to_string(raw));
    // Small negative values are the delicate ones: -1 tenth must print as -0.1, and its sign is
    // lost if the text is made from a whole part of 0 and a digit.
    EXPECT_EQ(q.GetRTempStr(), printed(q.GetRTemp()));
    EXPECT_EQ(q.GetDTempStr(), printed(q.GetDTemp()));
    EXPECT_EQ(q.GetSollTempStr(), printed(q.GetSollTemp()));
  }
}

TEST(QuendoQuickInfoMessage, ShortPayloadGivesZeroRecord) {
  // One byte short of a full record. The first two bytes alone would give -2.5 with Exist set, yet
  // the result is all zero: unlike the alive message, this one is not decoded in part.
  const QuendoQuickInfoMessage q(WithPayload(0x047FF005, {0xE7, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(q.GetQuickInfoData(), QuendoQuickInfoMessage::QuickInfo{});
  EXPECT_EQ(q.GetRTempStr(), "0.0");
  EXPECT_EQ(q.GetRTempExistStr(), "0");
  EXPECT_EQ(q.GetSVOutStr(), "0");
  EXPECT_EQ(q.GetDVOut(), 0u);
  EXPECT_EQ(QuendoQuickInfoMessage().GetQuickInfoData(), QuendoQuickInfoMessage::QuickInfo{});
}

TEST(QuendoQuickInfoMessage, BuildsRequest) {
  QuendoQuickInfoMessage::QuickInfo info;
  info.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  const QuendoQuickInfoMessage request(info, 5, 1);
  // The arguments are payload, device and loop. Type 4, identifier 0x3FF0 and the request bit are
  // filled in by the constructor.
  EXPECT_EQ(request.GetIdentifierRaw(), 0x847FF085u);
  EXPECT_EQ(request.GetData(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(request.GetQuickInfoData(), info);
  EXPECT_FALSE(request.IsQuickInfoResponse());

  const QuendoQuickInfoMessage zero(QuendoQuickInfoMessage::QuickInfo{}, 9, 3);
  // Loop 3 sets both loop bits, 0x00C00000, which with 0x003FF000 makes the FFF in the middle;
  // 0x89 is the request bit plus device 9. A zero record is still sent as eight bytes.
  EXPECT_EQ(zero.PrintShort(), "ID: 0x04fff089, DATA: [00][00][00][00][00][00][00][00]");
}
