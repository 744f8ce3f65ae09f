#pragma once
// Turns the quick infos of the control loops into loop_fault events: a fault flag
// (RTemp_Err, Reg_Err, DTemp_Err, DV_Err, HG_Err, SV_Err) that is set raises its
// alarm, one that is no longer set clears it. Only changes reach the sink: the first
// quick info of a loop in a run tells every flag once (the alarms may hold a fault
// from before the restart), every later one only the flags that changed, so the
// 508 quick infos of a full bus's poll round cost one map look-up each.
//
// Threads: OnQuickInfo runs on the event loop only (see ILoopObserver.h); the map is
// that thread's.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "domain/devices/ILoopObserver.h"
#include "domain/events/IEventSink.h"

class LoopFaultWatch : public domain::ILoopObserver {
 public:
  // sink outlives the watch (the application's event center).
  explicit LoopFaultWatch(domain::IEventSink& sink) : sink_(sink) {}

  void OnQuickInfo(const std::string& device_id, const std::string& loop_id,
                   const domain::QuendoQuickInfoMessage& message, bool connected) override;

 private:
  domain::IEventSink& sink_;
  // "device/loop" -> the fault flags last told, bit i for flag i of the table.
  std::unordered_map<std::string, uint8_t> flags_;
};
