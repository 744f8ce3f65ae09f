/*
 * Replays lost stretches of history to the log client. OnGap queues a stretch and wakes the thread
 * that Start launched; the thread calls Drain, which takes gaps off the queue in order, reads the
 * history chunk by chunk and turns samples or minute averages into text lines. The lines are
 * sorted by time and posted in batches to the event loop, with a wait after each batch. stop_ ends
 * both that wait and the idle wait, so Stop can join the thread without sitting out a long gap.
 */
#include "domain/history/GraphiteCatchUp.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "domain/history/HistoryRecorder.h"
#include "util/BoxCounters.h"
#include "util/Util.h"

#include <log4cpp/Category.hh>

namespace domain {

namespace pt = boost::posix_time;

namespace {

// What a connected loop sends, as often.
constexpr int64_t kSendInterval = 30;
// Values a quick info gives Graphite: RTemp, DTemp, SV_Out, DV_Out, HG_Out, SollTemp.
constexpr uint64_t kValuesPerLoop = 6;

struct Line {
  int64_t time;
  std::string name;
  std::string value;
};

// Both ends are excluded: 9990 (99.9 degrees) passes, 10000 and -5000 do not.
bool WithinLimits(int hundredths) { return hundredths > -5000 && hundredths < 10000; }

std::string Fixed(int hundredths, int decimals) {
  char text[24];
  std::snprintf(text, sizeof(text), "%.*f", decimals, hundredths / 100.0);
  return text;
}

// The key packs device and loop as device * 4 + loop, so key 509 gives "127.1.".
std::string Prefix(uint32_t key) { return std::to_string(key / 4) + "." + std::to_string(key % 4) + "."; }

// The lines ControlLoop::UpdateQuickInfo sends for one quick info, by the same rules.
void AddSampleLines(uint32_t key, const HistorySample& sample, std::vector<Line>& lines) {
  const QuendoQuickInfoMessage::QuickInfo& r = sample.record;
  const std::string prefix = Prefix(key);
  const auto add = [&](const char* name, std::string value) {
    lines.push_back({sample.time, prefix + name, std::move(value)});
  };
  // Tenths times 10 are hundredths, the unit of WithinLimits and Fixed: 215 becomes 2150 and is
  // sent as "21.5".
  if (r.RTempExist() && !r.RTempErr() && WithinLimits(r.RTempTenths() * 10)) {
    add("RTemp", Fixed(r.RTempTenths() * 10, 1));
  }
  if (r.DTempExist() && !r.DTempErr() && WithinLimits(r.DTempTenths() * 10)) {
    add("DTemp", Fixed(r.DTempTenths() * 10, 1));
  }
  if (r.SVExist()) {
    add("SV_Out", r.SVOut() ? "100" : "0");
  }
  if (r.DVExist()) {
    add("DV_Out", std::to_string(r.DVOut()));
  }
  if (r.HGExist()) {
    add("HG_Out", std::to_string(r.HGOut()));
  }
  // The record has no exist flag for the set point, so HGExist decides. Half degrees times 50 are
  // hundredths: 43 becomes 2150, sent as "21.5".
  if (r.HGExist() && WithinLimits(static_cast<int>(r.SollTempHalves()) * 50)) {
    add("SollTemp", Fixed(static_cast<int>(r.SollTempHalves()) * 50, 1));
  }
}

// One average a value of one minute, stamped with the minute's start.
void AddMinuteLines(uint32_t key, const HistoryStore::Minute& minute, std::vector<Line>& lines) {
  const std::string prefix = Prefix(key);
  static const MinuteAggregate::Field kFields[] = {MinuteAggregate::kRTemp,  MinuteAggregate::kDTemp,
                                                   MinuteAggregate::kSVOut,  MinuteAggregate::kDVOut,
                                                   MinuteAggregate::kHGOut,  MinuteAggregate::kSollTemp};
  for (const MinuteAggregate::Field field : kFields) {
    const bool temperature =
        field == MinuteAggregate::kRTemp || field == MinuteAggregate::kDTemp || field == MinuteAggregate::kSollTemp;
    // The set point goes with the heating output, as the loop sends it.
    const bool shown = field != MinuteAggregate::kSollTemp || minute.values.Has(MinuteAggregate::kHGOut);
    // Has comes first, so Avg is asked only for fields with values in this minute. The limits
    // apply to temperatures alone; an output level of 100 percent is 10000 here and would
    // otherwise be dropped.
    if (minute.values.Has(field) && shown && (!temperature || WithinLimits(minute.values.Avg(field)))) {
      lines.push_back({minute.start, prefix + MinuteAggregate::kFieldNames[field], Fixed(minute.values.Avg(field), 2)});
    }
  }
}

}  // namespace

GraphiteCatchUp::GraphiteCatchUp(std::shared_ptr<HistoryRecorder> recorder, ILogClient::Ptr sink, Post post,
                                 Settings settings)
    : log_(log4cpp::Category::getInstance("GraphiteCatchUp")),
      recorder_(std::move(recorder)), sink_(std::move(sink)), post_(std::move(post)), settings_(settings) {}

GraphiteCatchUp::~GraphiteCatchUp() { Stop(); }

void GraphiteCatchUp::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] {
    const Wait wait = [this](std::chrono::milliseconds time) {
      std::unique_lock<std::mutex> lock(mutex_);
      // wait_for returns the predicate's value, so the result is true after a full pause and false
      // as soon as stop_ is set.
      return !wake_.wait_for(lock, time, [this] { return stop_; });
    };
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !gaps_.empty(); });
        if (stop_) {
          return;
        }
      }
      // mutex_ is released by now: Drain takes it again through NextGap and the wait, and OnGap
      // must be able to queue gaps meanwhile.
      Drain(wait);
    }
  });
}

void GraphiteCatchUp::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without mutex_, which the thread needs to see stop_. A second Stop, such as the
  // destructor's after an explicit one, finds nothing to join.
  if (thread_.joinable()) {
    thread_.join();
  }
  // Zeroed after the join, when the thread can no longer store a newer count.
  util::Counters().graphite_backlog_lines.store(0, std::memory_order_relaxed);
}

void GraphiteCatchUp::OnGap(int64_t from, int64_t to) {
  // Both ends belong to the gap, so from == to is a valid gap of one second.
  if (from > to) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gaps_.emplace_back(from, to);
  }
  wake_.notify_all();
}

bool GraphiteCatchUp::NextGap(std::pair<int64_t, int64_t>& gap) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gaps_.empty() || stop_) {
    return false;
  }
  gap = gaps_.front();
  gaps_.pop_front();
  return true;
}

void GraphiteCatchUp::Drain(const Wait& wait) {
  util::BoxCounters::Counter& backlog = util::Counters().graphite_backlog_lines;
  std::pair<int64_t, int64_t> gap;
  while (NextGap(gap)) {
    const std::vector<uint32_t> loops = recorder_->Loops();
    uint64_t lines_sent = 0;
    log_.info("Drain: Sending Graphite the values of " + util::PTimeToString(pt::from_time_t(gap.first)) + " to " +
              util::PTimeToString(pt::from_time_t(gap.second)) + " from the history");
    // Kept across the chunks of a gap, so that the 30 s spacing also holds over a chunk border.
    std::map<uint32_t, int64_t> last_sent;
    // Fixed once a gap, so that all its chunks and loops change from minutes to samples at the
    // same second.
    const int64_t raw_from =
        util::PTimeToTimeT(util::LocalTimeNow()) - recorder_->Depth().raw_seconds;
    const int64_t chunk = settings_.chunk.count();
    for (int64_t from = gap.first; from <= gap.second; from += chunk) {
      // Ends are inclusive: with a chunk of 300, one from 1000 ends at 1299 and the next starts at
      // 1300, so no second is read twice.
      const int64_t to = std::min(gap.second, from + chunk - 1);
      std::vector<Line> lines;
      for (const uint32_t key : loops) {
        // A chunk that straddles raw_from takes both branches: minutes up to raw_from - 1, samples
        // from raw_from on.
        if (from < raw_from) {
          for (const HistoryStore::Minute& minute : recorder_->Minutes(key, from, std::min(to, raw_from - 1))) {
            // A minute that began before the gap was sent by the loop itself.
            if (minute.start >= from) {
              AddMinuteLines(key, minute, lines);
            }
          }
        }
        if (to >= raw_from) {
          for (const HistorySample& sample : recorder_->Samples(key, std::max(from, raw_from), to)) {
            const auto sent = last_sent.find(key);
            // With samples every 5 s from 0 on, those at 0, 30 and 60 are sent and the rest
            // skipped.
            if (sent == last_sent.end() || sample.time - sent->second >= kSendInterval) {
              last_sent[key] = sample.time;
              AddSampleLines(key, sample, lines);
            }
          }
        }
      }
      // The lines were gathered loop by loop; sorting puts the whole chunk in time order, and a
      // stable sort keeps a loop's values together within one stamp.
      std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
      // For example, 600 s still to go with 4 loops count as 600 / 30 * 4 * 6 = 480 lines.
      const uint64_t rest = static_cast<uint64_t>(std::max<int64_t>(0, gap.second - to)) / kSendInterval *
                            loops.size() * kValuesPerLoop;
      for (std::size_t at = 0; at < lines.size(); at += settings_.batch_lines) {
        backlog.store(lines.size() - at + rest, std::memory_order_relaxed);
        const std::size_t end = std::min(lines.size(), at + settings_.batch_lines);
        // Shared because std::function needs a copyable callable and the batch must outlive this
        // pass. Moving empties the strings but leaves lines.size() as it was, which the loop still
        // uses.
        auto batch = std::make_shared<std::vector<Line>>(std::make_move_iterator(lines.begin() + at),
                                                         std::make_move_iterator(lines.begin() + end));
        // A copy of its own, so that the posted function does not reach through this and may run
        // after the catch-up is gone.
        const ILogClient::Ptr sink = sink_;
        lines_sent += batch->size();
        post_([sink, batch] {
          for (const Line& line : *batch) {
            sink->SendData(line.name, line.value, boost::posix_time::from_time_t(static_cast<std::time_t>(line.time)));
          }
        });
        if (!wait(settings_.batch_interval)) {
          backlog.store(0, std::memory_order_relaxed);
          return;
        }
      }
    }
    backlog.store(0, std::memory_order_relaxed);
    log_.info("Drain: Sent " + std::to_string(lines_sent) + " values from the history");
  }
}

}  // namespace domain
