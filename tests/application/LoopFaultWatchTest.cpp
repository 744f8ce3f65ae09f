// The loops' fault flags as events: which bit is which flag, and only changes told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeEventSink.h"
#include "application/LoopFaultWatch.h"

namespace {

using QuickInfo = domain::QuendoQuickInfoMessage::QuickInfo;

// With set false, byte and bit are ignored and the info stays as constructed. With set true
// exactly one bit is put in: byte 1, bit 4 makes bytes[1] 0x10.
domain::QuendoQuickInfoMessage Message(std::size_t byte = 0, unsigned bit = 0, bool set = false) {
  QuickInfo info;
  if (set) info.bytes[byte] = static_cast<uint8_t>(1u << bit);
  return domain::QuendoQuickInfoMessage(info, 5, 0);
}

TEST(LoopFaultWatch, EachFlagIsItsOwnBitAndOnlyChangesAreTold) {
  struct Case {
    const char* flag;
    std::size_t byte;
    unsigned bit;
    bool (QuickInfo::*accessor)() const;
  } cases[] = {
      {"RTemp_Err", 1, 4, &QuickInfo::RTempErr}, {"Reg_Err", 1, 6, &QuickInfo::RegErr},
      {"DTemp_Err", 3, 4, &QuickInfo::DTempErr}, {"DV_Err", 6, 0, &QuickInfo::DVErr},
      {"HG_Err", 6, 2, &QuickInfo::HGErr},       {"SV_Err", 6, 4, &QuickInfo::SVErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const domain::QuendoQuickInfoMessage faulty = Message(c.byte, c.bit, true);
    // Checks the row against the message's own accessor first, so a wrong byte or bit in the table
    // stops the test here and not in the log comparison.
    ASSERT_TRUE((faulty.GetQuickInfoData().*c.accessor)());
    // A new sink and watch for each row, because the watch tells every flag on the first message
    // it sees for a loop.
    testsupport::FakeEventSink log;
    LoopFaultWatch watch(log);
    watch.OnQuickInfo("5", "0", Message(), true);  // the first: every flag once
    EXPECT_EQ(log.Lines().size(), 6u);
    log.Clear();
    watch.OnQuickInfo("5", "0", Message(), true);
    // The fault arrives twice and then goes: one raised line and one cleared line are expected,
    // none for the repeats.
    watch.OnQuickInfo("5", "0", faulty, true);
    watch.OnQuickInfo("5", "0", faulty, true);
    watch.OnQuickInfo("5", "0", Message(), true);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{std::string("loop_fault 5/0/") + c.flag + " raised",
                                                     std::string("loop_fault 5/0/") + c.flag + " cleared"}));
  }
  // Information bits and values are no faults; ids that name no loop of the bus are left alone.
  testsupport::FakeEventSink log;
  LoopFaultWatch watch(log);
  // The six lines are the first report of loop 5/1. The second message and the ids 128 and x,
  // which carry the RTemp_Err bit, must add none.
  watch.OnQuickInfo("5", "1", Message(1, 5, true), true);
  watch.OnQuickInfo("5", "1", Message(6, 1, true), true);
  watch.OnQuickInfo("128", "0", Message(1, 4, true), true);
  watch.OnQuickInfo("x", "0", Message(1, 4, true), true);
  EXPECT_EQ(log.Lines().size(), 6u);
}

}  // namespace
