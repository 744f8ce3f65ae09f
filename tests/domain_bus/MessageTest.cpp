// Bit fields, text form and conversions of the field-bus message.

#include <gtest/gtest.h>

#include "BusTestSupport.h"
#include "domain/fieldbus/CanBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"

using domain::CanBus;
using domain::QuendoFieldBusMessage;
using Msg = QuendoFieldBusMessage;

namespace {

// Checks that each setter accepts its value. It uses EXPECT because the ASSERT macros return
// without a value and so do not compile in a function that returns a message.
Msg Build(Msg::IdType id_type, unsigned short identifier, unsigned char loop, Msg::Direction direction,
          unsigned char device) {
  Msg m;
  EXPECT_TRUE(m.SetIDType(id_type));
  EXPECT_TRUE(m.SetIdentifier(identifier));
  EXPECT_TRUE(m.SetControlLoop(loop));
  EXPECT_TRUE(m.SetDirection(direction));
  EXPECT_TRUE(m.SetDeviceID(device));
  return m;
}

}  // namespace

// Pins the identifier word: device in bits 0 to 6, request flag in bit 7, identifier in bits 8 to
// 21, loop in bits 22 and 23, type from bit 24. Quick info to device 5 on loop 1 adds up as
// 0x04000000 + 0x00400000 + 0x003FF000 + 0x80 + 5 = 0x047FF085.
TEST(QuendoFieldBusMessage, WorkedIdentifierWordsPackAndUnpack) {
  struct Case {
    const char* name;
    Msg::IdType id_type;
    unsigned short identifier;
    unsigned char loop;
    Msg::Direction direction;
    unsigned char device;
    // Written without bit 31, which GetIdentifierRaw adds; the checks below set it.
    uint32_t word;
  } cases[] = {
      {"alive of device 5", Msg::NOTIFICATION, 0, 0, Msg::RESPONSE, 5, 0x00000005},
      {"quick info to 5, loop 1", Msg::PROCESS_DATA_OBJECT, 0x3FF0, 1, Msg::REQUEST, 5, 0x047FF085},
      {"error list of 0x12, id 2", Msg::ERROR, 2, 0, Msg::REQUEST, 0x12, 0x03000292},
      {"every field at its top", Msg::CLEAR_TEXT, 0x3FFE, 3, Msg::REQUEST, 127, 0x07FFFEFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Msg built = Build(c.id_type, c.identifier, c.loop, c.direction, c.device);
    EXPECT_EQ(built.GetIdentifierRaw(), c.word | 0x80000000u);

    // Parsing starts from the table's word and not from the built message, so a mistake made the
    // same way in packing and unpacking cannot cancel itself out.
    const Msg parsed(c.word | 0x80000000u, nullptr, 0);
    EXPECT_EQ(parsed.GetIDType(), c.id_type);
    EXPECT_EQ(parsed.GetIdentifier(), c.identifier);
    EXPECT_EQ(parsed.GetControlLoop(), c.loop);
    EXPECT_EQ(parsed.GetDirection(), c.direction);
    EXPECT_EQ(parsed.GetDeviceID(), c.device);
    EXPECT_EQ(parsed.GetIdentifierRaw(), built.GetIdentifierRaw());
  }
}

TEST(QuendoFieldBusMessage, SettersRejectOutOfRangeAndLeaveTheMessageUnchanged) {
  // No field set here is zero, so a refused setter that cleared its own field or a neighbour would
  // show up in the raw word.
  const Msg original = Build(Msg::ERROR, 2, 1, Msg::REQUEST, 0x12);
  struct Case {
    const char* name;
    // Takes the message by reference and hands back the setter's result, so one loop can check
    // both the refusal and the untouched message.
    std::function<bool(Msg&)> set;
  } cases[] = {
      {"identifier 16383", [](Msg& m) { return m.SetIdentifier(16383); }},
      {"identifier 0xFFFF", [](Msg& m) { return m.SetIdentifier(0xFFFF); }},
      {"device 128", [](Msg& m) { return m.SetDeviceID(128); }},
      {"device 255", [](Msg& m) { return m.SetDeviceID(255); }},
      {"control loop 4", [](Msg& m) { return m.SetControlLoop(4); }},
      {"id type 8", [](Msg& m) { return m.SetIDType(Msg::INVALID); }},
      {"id type 31", [](Msg& m) { return m.SetIDType(static_cast<Msg::IdType>(31)); }},
      {"direction 2", [](Msg& m) { return m.SetDirection(static_cast<Msg::Direction>(2)); }},
      {"nine data bytes", [](Msg& m) { return m.SetData(std::vector<uint8_t>(9, 0xAA)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one failing setter from spoiling the cases after it.
    Msg m = original;
    EXPECT_FALSE(c.set(m));
    EXPECT_EQ(m.GetIdentifierRaw(), original.GetIdentifierRaw());
    EXPECT_EQ(m.GetData(), original.GetData());
  }

  Msg m = original;
  // The highest identifier accepted is 0x3FFE. 16383 is 0x3FFF, which would fit the fourteen bits
  // but is refused above. The device lies below this field and the loop above it, so their checks
  // catch a write that spills over.
  EXPECT_TRUE(m.SetIdentifier(16382));
  EXPECT_EQ(m.GetIdentifier(), 16382);
  EXPECT_EQ(m.GetDeviceID(), 0x12);
  EXPECT_EQ(m.GetControlLoop(), 1);
}

// The default payload is eight zero bytes, not an empty one. A message built from a null pointer
// and length 0 has no bytes at all, so the two do not compare as the same data.
TEST(QuendoFieldBusMessage, DefaultMessageIsInvalidWithEightZeroBytes) {
  const Msg m;
  EXPECT_FALSE(m.IsValid());
  EXPECT_EQ(m.GetData(), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(m.GetTimestamp().is_not_a_date_time());
  EXPECT_EQ(m.PrintShort(), "ID: 0x00000000, DATA: [00][00][00][00][00][00][00][00]");
}

// The text shows the 29 identifier bits as eight lower-case hex digits, without bit 31: 0x847FF085
// prints as 0x047ff085. With length 0 the bytes passed in are ignored, and the label stays with
// its trailing space.
TEST(QuendoFieldBusMessage, PrintShort) {
  const uint8_t bytes[] = {1, 10};
  EXPECT_EQ(Msg(0x047FF085, bytes, 2).PrintShort(), "ID: 0x047ff085, DATA: [01][0a]");
  EXPECT_EQ(Msg(0x847FF085, bytes, 0).PrintShort(), "ID: 0x047ff085, DATA: ");
  const uint8_t high[] = {0xFF, 0x00, 0xAB};
  EXPECT_EQ(Msg(0x1FFFFFFF, high, 3).PrintShort(), "ID: 0x1fffffff, DATA: [ff][00][ab]");
}

TEST(QuendoFieldBusMessage, IdTypeFieldAndTexts) {
  const char* texts[] = {"notification",
                         "busy",
                         "extended communication",
                         "error",
                         "process data object",
                         "list (process data object)",
                         "information (process data object)",
                         "clear text"};
  // The loop index is both the value of the type and the position of its text, so the array above
  // must keep the numeric order of the enumerators.
  for (unsigned t = 0; t < 8; ++t) {
    Msg m;
    ASSERT_TRUE(m.SetIDType(static_cast<Msg::IdType>(t)));
    EXPECT_EQ(m.GetIDType(), static_cast<Msg::IdType>(t));
    EXPECT_EQ(m.GetIDTypeStr(), texts[t]);
  }
  // The type field is five bits wide but has eight defined values. 8, 0x10 and 0x1F set bits above
  // those three, and such a word must read as INVALID and not be cut down to a valid type.
  for (uint32_t field : {8u, 0x10u, 0x1Fu}) {
    Msg m(field << 24, nullptr, 0);
    EXPECT_EQ(m.GetIDType(), Msg::INVALID) << field;
    EXPECT_EQ(m.GetIDTypeStr(), "invalid identifier type");
    // The setter writes the whole five-bit field, clearing stray high bits.
    ASSERT_TRUE(m.SetIDType(Msg::BUSY));
    // Replacing just the low three bits of 0x1F would leave 0x19, still an invalid type. Bit 31
    // comes from the getter.
    EXPECT_EQ(m.GetIdentifierRaw(), 0x81000000u);
  }
}

TEST(QuendoFieldBusMessage, DirectionBitAndPredicates) {
  Msg m;
  ASSERT_TRUE(m.SetDirection(Msg::REQUEST));
  EXPECT_EQ(m.GetIdentifierRaw() & 0x80u, 0x80u);
  ASSERT_TRUE(m.SetDirection(Msg::RESPONSE));
  EXPECT_EQ(m.GetIdentifierRaw() & 0x80u, 0u);

  struct Case {
    uint32_t word;
    // Expected results of IsAlive, IsErrorListResponse and IsQuickInfoResponse for the same word.
    // The rows that differ by bit 7 alone, such as 0x03000212 and 0x03000292, show that a request
    // fails the test its response passes.
    bool alive, error_response, quick_info_response;
  } cases[] = {
      {0x00000005, true, false, false},
      {0x00FFFF05, true, false, false},   // id type 0, response: alive whatever the other fields
      {0x00000085, false, false, false},  // a request is never alive
      {0x03000212, false, true, false},
      {0x03000292, false, false, false},
      {0x047FF005, false, false, true},
      {0x017FF005, false, false, true},  // id type is not tested for quick info
      {0x047FF085, false, false, false},
  };
  for (const auto& c : cases) {
    const Msg msg(c.word, nullptr, 0);
    EXPECT_EQ(msg.IsAlive(), c.alive) << std::hex << c.word;
    EXPECT_EQ(msg.IsErrorListResponse(), c.error_response) << std::hex << c.word;
    EXPECT_EQ(msg.IsQuickInfoResponse(), c.quick_info_response) << std::hex << c.word;
  }
}

TEST(QuendoFieldBusMessage, RawIdentifierDropsCanFlagsAndSendsExtended) {
  Msg m;
  EXPECT_TRUE(m.SetIdentifierRaw(0xFFFFFFFF));
  // Bits 29 and 30 are dropped and bit 31 is kept: 0xFFFFFFFF becomes 0x9FFFFFFF.
  EXPECT_EQ(m.GetIdentifierRaw(), 0x9FFFFFFFu);
  EXPECT_EQ(m.PrintShort().substr(0, 14), "ID: 0x1fffffff");
  EXPECT_TRUE(m.SetIdentifierRaw(0x60000001));  // error and remote flags only
  // Bit 31 was not in the input, yet it is set in the result.
  EXPECT_EQ(m.GetIdentifierRaw(), 0x80000001u);
}

TEST(QuendoFieldBusMessage, EqualityIgnoresTimestampButNotPayload) {
  const uint8_t a[] = {1, 2, 3};
  Msg x(0x047FF005, a, 3);
  Msg y(0x047FF005, a, 3);
  // Set on one side only, so the comparison below passes just because the timestamp is left out of
  // it.
  y.SetTimestamp(boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1)));
  EXPECT_EQ(x, y);
  // The two bytes are a prefix of the other payload. Comparing only the common length would call
  // these messages equal.
  Msg shorter(0x047FF005, a, 2);
  EXPECT_NE(x, shorter);
  Msg other_id(0x047FF006, a, 3);
  EXPECT_NE(x, other_id);
  // A copy keeps the timestamp.
  Msg copy(y);
  EXPECT_EQ(copy.GetTimestamp(), y.GetTimestamp());
}

TEST(QuendoFieldBusMessage, ConstructorTakesAtMostEightBytes) {
  const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Msg m(0x5, bytes, 12);
  // The first eight bytes are kept and the rest is dropped without an error, whereas SetData
  // refuses nine bytes.
  EXPECT_EQ(m.GetData(), std::vector<uint8_t>(bytes, bytes + 8));
  EXPECT_EQ(CanBus::FieldBusMessageToRawCan(m).length, 8);
}

TEST(CanBusConversion, RawFrameRoundTrip) {
  const uint8_t bytes[] = {0xE7, 0x0F, 0, 0, 0, 0, 0, 0x2B};
  platform::ICanBusIO::CanMessageRaw raw;
  raw.identifier = 0x847FF085;
  raw.length = 8;
  std::copy(bytes, bytes + 8, raw.data);

  // Taken before the conversion, as a lower bound for the timestamp that the conversion adds from
  // the local clock.
  const auto before = boost::posix_time::microsec_clock::local_time();
  const Msg m = CanBus::RawCanToFieldBusMessage(raw);
  EXPECT_EQ(m.GetDeviceID(), 5);
  EXPECT_EQ(m.GetDirection(), Msg::REQUEST);
  EXPECT_EQ(m.GetIdentifier(), 16368);
  EXPECT_EQ(m.GetControlLoop(), 1);
  EXPECT_EQ(m.GetIDType(), Msg::PROCESS_DATA_OBJECT);
  EXPECT_EQ(m.GetData(), std::vector<uint8_t>(bytes, bytes + 8));
  // Has to pass before the comparison below means anything, since a message without a timestamp
  // holds not_a_date_time.
  ASSERT_FALSE(m.GetTimestamp().is_special());
  EXPECT_GE(m.GetTimestamp(), before);

  const auto back = CanBus::FieldBusMessageToRawCan(m);
  EXPECT_EQ(back.identifier, 0x847FF085u);
  EXPECT_EQ(back.length, 8);
  EXPECT_TRUE(std::equal(bytes, bytes + 8, back.data));
}

TEST(CanBusConversion, ShortAndCorruptLengths) {
  platform::ICanBusIO::CanMessageRaw raw;
  raw.identifier = 0x00000005;
  raw.length = 0;
  EXPECT_TRUE(CanBus::RawCanToFieldBusMessage(raw).GetData().empty());

  // A length beyond the frame's eight bytes must not read past them.
  raw.length = 200;
  // The length byte comes from outside and can exceed the frame, so it is capped: 200 is read as
  // 8.
  EXPECT_EQ(CanBus::RawCanToFieldBusMessage(raw).GetData().size(), 8u);

  Msg empty_payload(0x5, nullptr, 0);
  const auto out = CanBus::FieldBusMessageToRawCan(empty_payload);
  // The word went in as 0x5 and leaves with bit 31 set. The payload stays empty and is not padded
  // to eight bytes.
  EXPECT_EQ(out.identifier, 0x80000005u);
  EXPECT_EQ(out.length, 0);
}
