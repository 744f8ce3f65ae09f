#pragma once
// Turns the quick infos of the control loops into loop_fault events: a fault flag
// (RTemp_Err, Reg_Err, DTemp_Err, DV_Err, HG_Err, SV_Err) that is set raises its
// alarm, one that is no longer set clears it. Only changes reach the sink: the first
// quick info of a loop in a run tells every flag once (the alarms may hold a fault
// from before the restart), every later one only the flags that changed.
//
// Cost: every quick info passes here (508 a poll round of a full bus), so the check is
// a few bit operations and one byte of a table indexed by address and loop (see
// bench/README.md for its instructions per frame); building the event's texts
// happens only for a change.
//
// Threads: OnQuickInfo runs on the event loop only (see ILoopObserver.h); the table is
// that thread's.

#include <array>
#include <cstdint>
#include <string>

#include "domain/devices/ILoopObserver.h"
#include "domain/events/IEventSink.h"

class LoopFaultWatch : public domain::ILoopObserver {
 public:
  // sink outlives the watch (the application's event center).
  explicit LoopFaultWatch(domain::IEventSink& sink) : sink_(sink) { told_.fill(kUnknown); }

  void OnQuickInfo(const std::string& device_id, const std::string& loop_id,
                   const domain::QuendoQuickInfoMessage& message, bool connected) override;

 private:
  // The fault bits of the quick info's bytes 1, 3 and 6 as they are, in one word: the
  // check for a change costs a few instructions, the flags are sorted out only for one.
  static uint32_t FaultBits(const domain::QuendoQuickInfoMessage::QuickInfo& info) {
    return (info.bytes[1] & 0x50u) | (info.bytes[3] & 0x10u) << 8 | (info.bytes[6] & 0x15u) << 16;
  }
  // The flags in FaultBits' word, bit i for flag i of the names' table: byte 1 bits 4 and
  // 6 (RTemp_Err, Reg_Err), byte 3 bit 4 (DTemp_Err), byte 6 bits 0, 2 and 4 (DV_Err,
  // HG_Err, SV_Err).
  static uint8_t FlagsOf(uint32_t bits) {
    return static_cast<uint8_t>(((bits >> 4) & 1u) | ((bits >> 5) & 2u) | ((bits >> 10) & 4u) |
                                ((bits >> 13) & 8u) | ((bits >> 14) & 16u) | ((bits >> 15) & 32u));
  }
  // Out of line: the check above stays small for the quick infos that change nothing.
  void Tell(const std::string& device_id, const std::string& loop_id, const domain::QuendoQuickInfoMessage& message,
            uint32_t& told);

  // No quick info of the loop yet in this run (FaultBits never sets the top byte).
  static constexpr uint32_t kUnknown = 0xFF000000u;

  domain::IEventSink& sink_;
  // The fault bits last told, by address (0..127) x loop (0..3) as the field bus numbers them.
  std::array<uint32_t, 128 * 4> told_;
};
