/*
 * Fills a history recorder with made-up polls and compares what the catch-up sends for a gap in
 * them with the exact lines expected. Record has to run before CatchUp, which hands the recorder
 * and a fake log client to a GraphiteCatchUp, reports the gap and drains it on the test's own
 * thread. The callbacks run posts at once and note the waits and the backlog counter, so order,
 * batching and pace can be checked without waiting.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>
#include <vector>

#include "FakeLogClient.h"
#include "HistoryTestSupport.h"
#include "domain/history/GraphiteCatchUp.h"
#include "domain/history/HistoryRecorder.h"
#include "util/BoxCounters.h"
#include "util/Util.h"

namespace {

namespace pt = boost::posix_time;

std::string Stamp(int64_t seconds) { return pt::to_simple_string(pt::from_time_t(static_cast<std::time_t>(seconds))); }

// Loop 2.1 polled every 5 s for 3 minutes from start (unwritten: the flush is an
// hour away), RTemp 20.0 + a tenth a poll; the catch-up's batches run at once and its
// waits are only counted.
class GraphiteCatchUpTest : public ::testing::Test {
 protected:
  void Record(int64_t start) {
    domain::HistoryRecorder::Settings settings;
    settings.path = dir.File("history.db");
    settings.flush = std::chrono::hours(1);
    // One hour separates the two tests: polls ten minutes old are within it, polls three hours old
    // beyond it.
    settings.depth.raw_seconds = 3600;
    recorder = std::make_shared<domain::HistoryRecorder>(settings);
    ASSERT_TRUE(recorder->Start());
    for (int i = 0; i < 36; ++i) {
      // The temperature is in tenths: poll 3 passes 203, which is 20.3 degrees.
      domain::QuendoQuickInfoMessage message(historytest::Record(200 + i), 2, 1);
      message.SetTimestamp(pt::from_time_t(static_cast<std::time_t>(start + 5 * i)));
      recorder->OnQuickInfo("2", "1", message, true);
    }
  }

  void CatchUp(int64_t from, int64_t to) {
    domain::GraphiteCatchUp::Settings pace;
    // Small enough that the first test's 9 lines need three batches: 4, 4 and 1.
    pace.batch_lines = 4;
    domain::GraphiteCatchUp catch_up(
        recorder, sink,
        [this](std::function<void()> send) {
          ++posts;
          send();
        },
        pace);
    catch_up.OnGap(from, to);
    catch_up.Drain([this](std::chrono::milliseconds wait) {
      waits.push_back(wait);
      // Read during the wait, before the next batch is taken off, hence 9, 5 and 1 in the first
      // test.
      backlog.push_back(util::Counters().graphite_backlog_lines.load());
      return true;
    });
  }

  historytest::TempDir dir;
  std::shared_ptr<domain::HistoryRecorder> recorder;
  std::shared_ptr<testsupport::FakeLogClient> sink = std::make_shared<testsupport::FakeLogClient>();
  int posts = 0;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<uint64_t> backlog;
};

TEST_F(GraphiteCatchUpTest, SendsTheGapsThirtySecondValuesOldestFirstInPacedBatches) {
  const int64_t now = util::PTimeToTimeT(util::LocalTimeNow());
  // A full minute, ten minutes ago.
  const int64_t start = now - now % 60 - 600;
  Record(start);
  CatchUp(start + 12, start + 100);  // the polls at +15 ... +100

  // Every 30 s from the first poll in the gap, each value the loop would have sent.
  std::vector<std::string> expected;
  // Polls 3, 9 and 15 are at +15, +45 and +75 s; the next step, +105, is past the gap's end at
  // +100.
  for (const int i : {3, 9, 15}) {
    // Whole degrees and tenths apart: for i = 15, 215 gives "21" and "5".
    const std::string value = std::to_string(20 + (200 + i) / 10 - 20) + "." + std::to_string((200 + i) % 10);
    for (const std::string& line : {"2.1.RTemp " + value, std::string("2.1.SV_Out 100"), std::string("2.1.DV_Out 12")}) {
      expected.push_back(line + " " + Stamp(start + 5 * i));
    }
  }
  EXPECT_EQ(expected, sink->Lines());
  EXPECT_EQ(3, posts);  // 9 lines in batches of 4
  EXPECT_EQ((std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100))), waits);
  EXPECT_EQ((std::vector<uint64_t>{9, 5, 1}), backlog);
  EXPECT_EQ(0u, util::Counters().graphite_backlog_lines.load());
}

TEST_F(GraphiteCatchUpTest, SendsMinuteAveragesBeyondTheRawDepth) {
  const int64_t now = util::PTimeToTimeT(util::LocalTimeNow());
  const int64_t start = now - now % 60 - 3 * 3600;  // older than the raw hour
  Record(start);
  // The end at +119 leaves out the third minute, whose polls begin at +120. Polls 12..23 run from
  // 21.2 to 22.3, on average 21.75.
  CatchUp(start, start + 119);
  // Minute 0: polls 0..11 (RTemp 20.0 .. 21.1, average 20.55); minute 1: polls 12..23.
  EXPECT_EQ((std::vector<std::string>{"2.1.RTemp 20.55 " + Stamp(start), "2.1.SV_Out 100.00 " + Stamp(start),
                                      "2.1.DV_Out 12.00 " + Stamp(start), "2.1.RTemp 21.75 " + Stamp(start + 60),
                                      "2.1.SV_Out 100.00 " + Stamp(start + 60), "2.1.DV_Out 12.00 " + Stamp(start + 60)}),
            sink->Lines());
}

}  // namespace
