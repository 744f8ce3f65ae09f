// The loops' fault flags as events: which bit is which flag, and only changes told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/LoopFaultWatch.h"

namespace {

using QuickInfo = domain::QuendoQuickInfoMessage::QuickInfo;

// Records the loop faults; the rest of the sink is not asked here.
class FaultLog : public domain::IEventSink {
 public:
  std::vector<std::string> told;

  void LoopFault(const std::string& device, const std::string& cloop, const std::string& flag,
                 bool raised) override {
    told.push_back(device + "/" + cloop + "/" + flag + (raised ? " raised" : " cleared"));
  }
  void DeviceFrame() override {}
  void DeviceDiscovered(const std::string&) override {}
  void DevicesSaved(const std::string&) override {}
  void DeviceLost(const std::string&, unsigned) override {}
  void DeviceBack(const std::string&) override {}
  void ErrorStored(const std::string&, unsigned) override {}
  void ErrorStateReset(const std::string&, const std::string&) override {}
  void ErrorListCleared(const std::string&, const std::string&) override {}
  void SettingsChanged(const std::string&, const std::string&) override {}
  void GraphiteLost(const std::string&) override {}
  void GraphiteBack(const std::string&) override {}
};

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
    ASSERT_TRUE((faulty.GetQuickInfoData().*c.accessor)());
    FaultLog log;
    LoopFaultWatch watch(log);
    watch.OnQuickInfo("5", "0", Message(), true);  // the first: every flag once
    EXPECT_EQ(log.told.size(), 6u);
    log.told.clear();
    watch.OnQuickInfo("5", "0", Message(), true);
    watch.OnQuickInfo("5", "0", faulty, true);
    watch.OnQuickInfo("5", "0", faulty, true);
    watch.OnQuickInfo("5", "0", Message(), true);
    EXPECT_EQ(log.told, (std::vector<std::string>{std::string("5/0/") + c.flag + " raised",
                                                  std::string("5/0/") + c.flag + " cleared"}));
  }
  // Information bits and values are no faults; ids that name no loop of the bus are left alone.
  FaultLog log;
  LoopFaultWatch watch(log);
  watch.OnQuickInfo("5", "1", Message(1, 5, true), true);
  watch.OnQuickInfo("5", "1", Message(6, 1, true), true);
  watch.OnQuickInfo("128", "0", Message(1, 4, true), true);
  watch.OnQuickInfo("x", "0", Message(1, 4, true), true);
  EXPECT_EQ(log.told.size(), 6u);
}

}  // namespace
