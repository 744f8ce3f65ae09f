#include "application/LoopFaultWatch.h"

namespace {

using QuickInfo = domain::QuendoQuickInfoMessage::QuickInfo;

const struct {
  const char* name;
  bool (QuickInfo::*set)() const;
} kFaultFlags[] = {
    {"RTemp_Err", &QuickInfo::RTempErr}, {"Reg_Err", &QuickInfo::RegErr}, {"DTemp_Err", &QuickInfo::DTempErr},
    {"DV_Err", &QuickInfo::DVErr},       {"HG_Err", &QuickInfo::HGErr},   {"SV_Err", &QuickInfo::SVErr},
};

}  // namespace

void LoopFaultWatch::OnQuickInfo(const std::string& device_id, const std::string& loop_id,
                                 const domain::QuendoQuickInfoMessage& message, bool /*connected*/) {
  const QuickInfo info = message.GetQuickInfoData();
  uint8_t now = 0;
  for (std::size_t i = 0; i < sizeof(kFaultFlags) / sizeof(kFaultFlags[0]); ++i) {
    if ((info.*kFaultFlags[i].set)()) {
      now = static_cast<uint8_t>(now | (1u << i));
    }
  }
  std::string key = device_id;
  key += '/';
  key += loop_id;
  const auto found = flags_.find(key);
  const bool first = found == flags_.end();
  const uint8_t before = first ? 0 : found->second;
  if (!first && before == now) {
    return;
  }
  for (std::size_t i = 0; i < sizeof(kFaultFlags) / sizeof(kFaultFlags[0]); ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (first || ((before ^ now) & bit) != 0) {
      sink_.LoopFault(device_id, loop_id, kFaultFlags[i].name, (now & bit) != 0);
    }
  }
  if (first) {
    flags_.emplace(std::move(key), now);
  } else {
    found->second = now;
  }
}
