#pragma once
// GET .../devices/{id}/history and .../devices/{id}/cloops/{n}/history: the history
// of a device's loops or of one loop over [from, to], as JSON or CSV (format=csv or
// Accept: text/csv).
//
// from and to are the box's local time ("YYYY-MM-DD HH:MM:SS", or with a "T") or
// seconds since 1970 (UTC); the defaults are the last hour up to now. The answer has
// every polled value (resolution_s 5) when the range lies within the raw depth and
// spans at most 2 hours, else minute aggregates (resolution_s 60), at most 10,080 of
// them a loop (7 days): a longer range is clipped to its newest 10,080 minutes, and
// "from" of the answer says so. A range the node cannot read is a 400.
//
// Threads: made per request by the recorder on a web-server worker and used there only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remoteitf/Resource.h"

namespace domain {

class HistoryRecorder;

class HistoryNode : public remoteitf::Resource {
 public:
  static constexpr int64_t kRawSpanLimit = 2 * 3600;
  static constexpr int64_t kMaxMinutes = 10080;

  // loop: -1 for every loop of the device.
  HistoryNode(std::shared_ptr<HistoryRecorder> recorder, uint32_t device, int loop);

  void Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;

 private:
  const std::shared_ptr<HistoryRecorder> recorder_;
  const uint32_t device_;
  const int loop_;
};

}  // namespace domain
