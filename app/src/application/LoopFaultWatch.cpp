#include "application/LoopFaultWatch.h"

namespace {

// In the order of FlagsOf's bits.
const char* const kFaultFlagNames[] = {"RTemp_Err", "Reg_Err", "DTemp_Err", "DV_Err", "HG_Err", "SV_Err"};
constexpr unsigned kFaultFlagCount = sizeof(kFaultFlagNames) / sizeof(kFaultFlagNames[0]);

// A device id of one to three digits ("5", "127"); -1 for anything else. Unrolled:
// it runs for every quick info.
int DeviceNumber(const std::string& text) {
  const std::size_t size = text.size();
  if (size == 0 || size > 3) {
    return -1;
  }
  const unsigned a = static_cast<unsigned char>(text[0]) - '0';
  const unsigned b = size > 1 ? static_cast<unsigned char>(text[1]) - '0' : 0u;
  const unsigned c = size > 2 ? static_cast<unsigned char>(text[2]) - '0' : 0u;
  if (a > 9 || b > 9 || c > 9) {
    return -1;
  }
  return static_cast<int>(size == 1 ? a : size == 2 ? a * 10 + b : a * 100 + b * 10 + c);
}

}  // namespace

void LoopFaultWatch::OnQuickInfo(const std::string& device_id, const std::string& loop_id,
                                 const domain::QuendoQuickInfoMessage& message, bool /*connected*/) {
  const int device = DeviceNumber(device_id);
  const unsigned loop = loop_id.size() == 1 ? static_cast<unsigned char>(loop_id[0]) - '0' : 4u;
  if (device < 0 || device > 127 || loop > 3) {
    return;  // not a loop of the field bus
  }
  uint32_t& told = told_[static_cast<unsigned>(device) * 4u + loop];
  if (FaultBits(message.GetQuickInfoData()) != told) {
    Tell(device_id, loop_id, message, told);
  }
}

__attribute__((noinline)) void LoopFaultWatch::Tell(const std::string& device_id, const std::string& loop_id,
                                                    const domain::QuendoQuickInfoMessage& message, uint32_t& told) {
  const uint32_t bits = FaultBits(message.GetQuickInfoData());
  const bool first = told == kUnknown;
  const uint8_t before = first ? 0 : FlagsOf(told);
  const uint8_t now = FlagsOf(bits);
  for (unsigned i = 0; i < kFaultFlagCount; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (first || ((before ^ now) & bit) != 0) {
      sink_.LoopFault(device_id, loop_id, kFaultFlagNames[i], (now & bit) != 0);
    }
  }
  told = bits;
}
