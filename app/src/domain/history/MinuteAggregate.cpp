/*
 * Folds the quick-info records of one control loop into minimum, maximum, sum and count per field
 * plus the union of their fault flags, and turns that into a fixed row of bytes and back. Records
 * enter through Add, which asks ValueOf for the values and FaultsOf for the flags. Encode writes
 * averages in place of sums, so a decoded minute is meant for reading: a record added to it would
 * weigh the stored average as one sample. The order of Field ties stats_, the mask bits and the
 * encoded triples together.
 */
#include "domain/history/MinuteAggregate.h"

#include <algorithm>

namespace domain {

// The position is the bit number FaultsOf sets, so both lists must change together: "RTemp_Info"
// at index 6 names bit 0x40.
const char* const MinuteAggregate::kFaultNames[kFaultCount] = {
    "RTemp_Err",  "DTemp_Err",  "Reg_Err",  "DV_Err",  "HG_Err",  "SV_Err",
    "RTemp_Info", "DTemp_Info", "Reg_Info", "DV_Info", "HG_Info", "SV_Info"};

const char* const MinuteAggregate::kFieldNames[kFieldCount] = {"RTemp",  "DTemp",  "SollTemp",
                                                               "SV_Out", "DV_Out", "HG_Out"};

bool MinuteAggregate::ValueOf(const QuickInfo& record, Field field, int& hundredths) {
  switch (field) {
    case kRTemp:
      hundredths = record.RTempTenths() * 10;
      return record.RTempExist();
    case kDTemp:
      hundredths = record.DTempTenths() * 10;
      return record.DTempExist();
    case kSollTemp:
      // A setpoint of 43 halves becomes 2150 hundredths, that is 21.5 degrees.
      hundredths = static_cast<int>(record.SollTempHalves()) * 50;
      return true;
    case kSVOut:
      hundredths = record.SVOut() ? 10000 : 0;
      return record.SVExist();
    case kDVOut:
      hundredths = static_cast<int>(record.DVOut()) * 100;
      return record.DVExist();
    case kHGOut:
      hundredths = static_cast<int>(record.HGOut()) * 100;
      return record.HGExist();
    case kFieldCount:
      break;
  }
  return false;
}

uint16_t MinuteAggregate::FaultsOf(const QuickInfo& r) {
  const bool flags[kFaultCount] = {r.RTempErr(),  r.DTempErr(),  r.RegErr(),  r.DVErr(),  r.HGErr(),  r.SVErr(),
                                   r.RTempInfo(), r.DTempInfo(), r.RegInfo(), r.DVInfo(), r.HGInfo(), r.SVInfo()};
  uint16_t bits = 0;
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    bits = static_cast<uint16_t>(bits | (flags[i] ? 1u << i : 0u));
  }
  return bits;
}

void MinuteAggregate::Add(const QuickInfo& record) {
  for (unsigned f = 0; f < kFieldCount; ++f) {
    int value = 0;
    if (!ValueOf(record, static_cast<Field>(f), value)) {
      continue;
    }
    Stat& stat = stats_[f];
    // The first value seeds both limits; compared with the initial 0, a minute at 2100 to 2150
    // would report a minimum of 0.
    stat.min = stat.count == 0 ? value : std::min(stat.min, value);
    stat.max = stat.count == 0 ? value : std::max(stat.max, value);
    stat.sum += value;
    ++stat.count;
  }
  faults_ = static_cast<uint16_t>(faults_ | FaultsOf(record));
  // Stops at 255, because wrapping to 0 would make Empty() true.
  if (samples_ < 255) {
    ++samples_;
  }
}

int MinuteAggregate::RoundedAvg(Field field) const {
  const Stat& stat = stats_[field];
  if (stat.count == 0) {
    return 0;
  }
  // Signed on purpose: dividing by the unsigned count would turn a negative sum into a huge value.
  // A sum of -5 over 2 gives -((5 + 1) / 2) = -3.
  const int32_t count = static_cast<int32_t>(stat.count);
  // Rounded half away from zero, for negative temperatures too.
  return stat.sum >= 0 ? (stat.sum + count / 2) / count : -((-stat.sum + count / 2) / count);
}

namespace {

void Put16(uint8_t*& out, int value) {
  // Values must fit 16 signed bits, -32768 to 32767; -150 is stored as 6A FF.
  const auto bits = static_cast<uint16_t>(static_cast<int16_t>(value));
  *out++ = static_cast<uint8_t>(bits & 0xFFu);
  *out++ = static_cast<uint8_t>(bits >> 8);
}

int Get16(const uint8_t*& in) {
  const auto bits = static_cast<uint16_t>(in[0] | (in[1] << 8));
  in += 2;
  return static_cast<int16_t>(bits);
}

}  // namespace

void MinuteAggregate::Encode(uint8_t* out) const {
  uint8_t mask = 0;
  for (unsigned f = 0; f < kFieldCount; ++f) {
    mask = static_cast<uint8_t>(mask | (stats_[f].count != 0 ? 1u << f : 0u));
  }
  *out++ = samples_;
  *out++ = mask;
  Put16(out, faults_);
  for (unsigned f = 0; f < kFieldCount; ++f) {
    const bool has = stats_[f].count != 0;
    Put16(out, has ? stats_[f].min : 0);
    Put16(out, has ? Avg(static_cast<Field>(f)) : 0);
    Put16(out, has ? stats_[f].max : 0);
  }
}

MinuteAggregate MinuteAggregate::Decode(const uint8_t* in) {
  MinuteAggregate minute;
  minute.samples_ = *in++;
  const uint8_t mask = *in++;
  minute.faults_ = static_cast<uint16_t>(Get16(in));
  for (unsigned f = 0; f < kFieldCount; ++f) {
    Stat& stat = minute.stats_[f];
    stat.min = Get16(in);
    stat.sum = Get16(in);
    stat.max = Get16(in);
    // A count of 1 makes Avg return the stored average as it stands.
    stat.count = (mask >> f) & 1u;
    if (stat.count == 0) {
      stat = Stat();
    }
  }
  return minute;
}

}  // namespace domain
