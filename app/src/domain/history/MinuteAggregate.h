#pragma once
// One minute of one control loop: minimum, average and maximum of each value and the
// fault flags seen, in the fixed 40-byte form the history keeps for 7 days.
//
// 40 bytes, not the 12 samples of 9 bytes a minute brings: a week of 127 x 4 loops
// is 5.1 M minutes, 205 MB in this form against 553 MB of samples.

#include <array>
#include <cstddef>
#include <cstdint>

#include "domain/fieldbus/QuendoQuickInfoMessage.h"

namespace domain {

class MinuteAggregate {
 public:
  using QuickInfo = QuendoQuickInfoMessage::QuickInfo;

  // The values of a quick info the history keeps, in the order of its answers.
  enum Field : unsigned { kRTemp, kDTemp, kSollTemp, kSVOut, kDVOut, kHGOut, kFieldCount };
  // Fault and info flags, bit i named kFaultNames[i] (the loop's own JSON keys).
  static constexpr std::size_t kFaultCount = 12;
  static const char* const kFaultNames[kFaultCount];
  static const char* const kFieldNames[kFieldCount];
  static constexpr std::size_t kEncodedSize = 40;

  // A record's value of field in hundredths of its unit (degrees, percent of SV_Out,
  // output level); false when the loop does not have it (its *_Exist bit is 0).
  // SollTemp has no such bit and is always there.
  static bool ValueOf(const QuickInfo& record, Field field, int& hundredths);
  static uint16_t FaultsOf(const QuickInfo& record);

  void Add(const QuickInfo& record);
  bool Empty() const { return samples_ == 0; }
  unsigned Samples() const { return samples_; }
  bool Has(Field field) const { return stats_[field].count != 0; }
  // In hundredths of the field's unit; the average rounded to the nearest hundredth.
  int Min(Field field) const { return stats_[field].min; }
  int Max(Field field) const { return stats_[field].max; }
  int Avg(Field field) const {
    // A decoded minute holds its average as a sum of one.
    return stats_[field].count == 1 ? stats_[field].sum : RoundedAvg(field);
  }
  uint16_t Faults() const { return faults_; }

  // Little-endian: samples, field mask, faults (2), then min, avg, max (2 each) per field.
  void Encode(uint8_t* out) const;
  static MinuteAggregate Decode(const uint8_t* in);

 private:
  int RoundedAvg(Field field) const;

  struct Stat {
    int32_t min = 0;
    int32_t max = 0;
    int32_t sum = 0;
    uint32_t count = 0;
  };
  std::array<Stat, kFieldCount> stats_{};
  uint16_t faults_ = 0;
  uint8_t samples_ = 0;
};

}  // namespace domain
