#pragma once
// Records and a scratch directory for the history's tests.

#include <boost/filesystem.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "TempDir.h"
#include "domain/history/HistorySample.h"

namespace historytest {

using testsupport::TempDir;

// A record with RTemp in tenths (exists), DTemp absent, SV on, DV 12, HG absent and
// SollTemp in halves; faults sets RTemp_Err.
inline domain::QuendoQuickInfoMessage::QuickInfo Record(int rtemp_tenths, unsigned soll_halves = 44,
                                                        bool fault = false) {
  domain::QuendoQuickInfoMessage::QuickInfo record;
  const unsigned w0 = (static_cast<unsigned>(rtemp_tenths) & 0x7FFu) | (1u << 11) | (fault ? 1u << 12 : 0u);
  const unsigned w1 = (1u << 14) | (1u << 15);  // SV_Out on, SV_Exist
  record.bytes = {static_cast<uint8_t>(w0 & 0xFF), static_cast<uint8_t>(w0 >> 8),
                  static_cast<uint8_t>(w1 & 0xFF), static_cast<uint8_t>(w1 >> 8),
                  0x80 | 12, 0, 0, static_cast<uint8_t>(soll_halves)};
  return record;
}

inline domain::HistorySample Sample(int64_t time, uint32_t loop, int rtemp_tenths, bool fault = false) {
  domain::HistorySample sample;
  sample.time = time;
  sample.loop = loop;
  sample.record = Record(rtemp_tenths, 44, fault);
  return sample;
}

}  // namespace historytest
