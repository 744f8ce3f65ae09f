/*
 * Works on the history store directly, with database files in a temporary directory: it writes
 * batches of samples and reads them back as samples, minute aggregates and last known values. The
 * cases cover minutes spanning finished hours, the running hour and unwritten samples, the
 * dropping of old data, a process that dies after a write, and damaged files. Times count from a
 * fixed hour start, so the expected hour, minute and value of a sample follow from arithmetic and
 * not from the clock. The fixture's store has to be opened before use; two tests also open stores
 * of their own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <vector>

#include "HistoryTestSupport.h"
#include "LogCapture.h"
#include "domain/history/HistoryStore.h"

namespace {

using domain::HistorySample;
using domain::HistoryStore;
using domain::MinuteAggregate;
using historytest::Sample;

// 2027-01-01 00:00:00, an hour's start.
constexpr int64_t kT0 = 1798761600;
const uint32_t kLoop = HistoryStore::Key(1, 0);
const uint32_t kOther = HistoryStore::Key(1, 1);

class HistoryStoreTest : public ::testing::Test {
 protected:
  // log is declared before store and so is initialised first, as store needs it.
  HistoryStoreTest() : log(log4cpp::Category::getInstance("History")), store(log) {}

  // The file name is fixed, so a second store opened under it in the same test sees the same data.
  bool Open(HistoryStore::Depth depth = {}) { return store.Open(dir.File("history.db"), depth); }

  // Loop kLoop every 5 s over [from, to), RTemp rising a tenth a sample, written in
  // flushes of 30 s as the recorder does; kOther beside it at minus that temperature.
  void Record(int64_t from, int64_t to) {
    std::vector<HistorySample> batch;
    for (int64_t t = from; t < to; t += 5) {
      // The sample's number, wrapped at 600 to stay below 60 degrees: at +7200 s it is 1440, which
      // gives 240 tenths. kOther wraps at 400.
      batch.push_back(Sample(t, kLoop, static_cast<int>((t - kT0) / 5 % 600)));
      batch.push_back(Sample(t, kOther, -static_cast<int>((t - kT0) / 5 % 400)));
      // Six steps of 5 s for two loops make the 30 s.
      if (batch.size() == 12) {
        ASSERT_TRUE(store.Write(batch));
        batch.clear();
      }
    }
    // What is left over. For a range that is a multiple of 30 s the batch is empty, and Write has
    // to accept that too.
    ASSERT_TRUE(store.Write(batch));
  }

  historytest::TempDir dir;
  log4cpp::Category& log;
  HistoryStore store;
};

TEST_F(HistoryStoreTest, AnswersSamplesAndMinutesOfStoredAndUnwrittenValues) {
  ASSERT_TRUE(Open());
  Record(kT0, kT0 + 2 * 3600 + 600);  // two hours made into hour rows, ten minutes of the third

  const std::vector<HistorySample> samples = store.Samples(kLoop, kT0 + 7190, kT0 + 7215, {});
  // Both ends count: +7190 to +7215 in steps of 5 s, across the hour's edge at +7200.
  ASSERT_EQ(6u, samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(kT0 + 7190 + 5 * static_cast<int64_t>(i), samples[i].time);
    EXPECT_EQ(kLoop, samples[i].loop);
    EXPECT_EQ(((samples[i].time - kT0) / 5) % 600, samples[i].record.RTempTenths());
  }

  // Unwritten samples join the stored ones; a second stored already keeps its value.
  const std::vector<HistorySample> unwritten = {Sample(kT0 + 7800, kLoop, 7), Sample(kT0 + 7795, kLoop, 999),
                                                Sample(kT0 + 7801, kOther, 1)};
  const std::vector<HistorySample> tail = store.Samples(kLoop, kT0 + 7790, kT0 + 9000, unwritten);
  // The samples at +7790, +7795 and +7800. The 999 loses to the stored value, kOther's sample is
  // left out, and the order is by time although the unwritten ones came unsorted.
  ASSERT_EQ(3u, tail.size());
  EXPECT_EQ(kT0 + 7795, tail[1].time);
  EXPECT_EQ((7795 / 5) % 600, tail[1].record.RTempTenths());
  EXPECT_EQ(kT0 + 7800, tail[2].time);
  EXPECT_EQ(7, tail[2].record.RTempTenths());

  // Minutes across the hour rows (hours 0 and 1) and the running hour's samples.
  const std::vector<HistoryStore::Minute> minutes = store.Minutes(kLoop, kT0 + 30, kT0 + 7800, unwritten);
  // A minute touched by the range is answered whole: +30 lies in minute 0 and +7800 in minute 130,
  // which makes 131.
  ASSERT_EQ(131u, minutes.size());
  struct Case {
    std::size_t index;
    int64_t start;
    int min, avg, max;  // RTemp in hundredths
    unsigned samples;
  };
  // Minute 119 holds samples 1428..1439, wrapped to 228..239 tenths, so 2280 to 2390 hundredths
  // with an average of 2335.
  const Case cases[] = {
      {0, kT0, 0, 55, 110, 12},                     // samples 0..11 of hour 0
      {119, kT0 + 119 * 60, 2280, 2335, 2390, 12},  // the last minute of hour 1
      {120, kT0 + 7200, 2400, 2455, 2510, 12},      // the running hour, from samples
      {130, kT0 + 7800, 70, 70, 70, 1},             // an unwritten sample only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const HistoryStore::Minute& minute = minutes[c.index];
    EXPECT_EQ(c.start, minute.start);
    EXPECT_EQ(c.samples, minute.values.Samples());
    EXPECT_EQ(c.min, minute.values.Min(MinuteAggregate::kRTemp));
    EXPECT_EQ(c.avg, minute.values.Avg(MinuteAggregate::kRTemp));
    EXPECT_EQ(c.max, minute.values.Max(MinuteAggregate::kRTemp));
    EXPECT_TRUE(minute.values.Has(MinuteAggregate::kSVOut));
    EXPECT_FALSE(minute.values.Has(MinuteAggregate::kDTemp));
  }
  const std::vector<HistoryStore::Minute> other = store.Minutes(kOther, kT0, kT0 + 59, {});
  ASSERT_EQ(1u, other.size());
  EXPECT_EQ(-110, other[0].values.Min(MinuteAggregate::kRTemp));
  EXPECT_EQ(-55, other[0].values.Avg(MinuteAggregate::kRTemp));

  // LastKnown is given no unwritten samples, so it ends at +7795 and not at +7800.
  const std::vector<HistorySample> last = store.LastKnown();
  ASSERT_EQ(2u, last.size());
  EXPECT_EQ(kT0 + 7795, last[0].time);
}

TEST_F(HistoryStoreTest, FaultsOfAMinuteAreAllThoseSeen) {
  ASSERT_TRUE(Open());
  // The last sample lies in the next hour, so hour 0 is no longer the running one when its minute
  // is read. Only the middle one of the first three has a fault.
  ASSERT_TRUE(store.Write({Sample(kT0, kLoop, 200), Sample(kT0 + 5, kLoop, 210, true), Sample(kT0 + 10, kLoop, 220),
                           Sample(kT0 + 3600, kLoop, 1)}));
  const std::vector<HistoryStore::Minute> minutes = store.Minutes(kLoop, kT0, kT0 + 59, {});
  ASSERT_EQ(1u, minutes.size());
  EXPECT_EQ(1u, minutes[0].values.Faults());  // RTemp_Err, bit 0
  EXPECT_STREQ("RTemp_Err", MinuteAggregate::kFaultNames[0]);
}

TEST_F(HistoryStoreTest, DropsWhatIsOlderThanItsDepths) {
  HistoryStore::Depth depth;
  depth.raw_seconds = 3600;
  depth.minute_seconds = 86400;
  ASSERT_TRUE(Open(depth));
  // The newest sample is at +10795, so a raw depth of 3600 s reaches back to +7195: hour 0 is gone
  // as samples, hour 2 is still there.
  Record(kT0, kT0 + 3 * 3600);
  EXPECT_TRUE(store.Samples(kLoop, kT0, kT0 + 3599, {}).empty());  // older than the raw depth
  EXPECT_EQ(12u, store.Samples(kLoop, kT0 + 7200, kT0 + 7259, {}).size());
  EXPECT_EQ(60u, store.Minutes(kLoop, kT0, kT0 + 3599, {}).size());  // kept as minutes

  // A single later sample makes the old minutes go: their age counts from the samples' times, not
  // from the clock.
  ASSERT_TRUE(store.Write({Sample(kT0 + 2 * 86400, kLoop, 1)}));
  EXPECT_TRUE(store.Minutes(kLoop, kT0, kT0 + 3 * 3600, {}).empty());
  EXPECT_EQ(1u, store.Minutes(kLoop, kT0 + 2 * 86400, kT0 + 2 * 86400, {}).size());
}

TEST_F(HistoryStoreTest, KeepsWhatWasCommittedWhenTheProcessDies) {
  // The fixture's store is not open yet, so the child inherits no open database.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No Close: the process ends as a SIGKILL would end it, the WAL not checkpointed.
    HistoryStore dying(log);
    const bool written = dying.Open(dir.File("history.db"), {}) && dying.Write({Sample(kT0, kLoop, 215)});
    // _exit runs no destructors, so dying is never closed, and the child does not go on into the
    // test framework. The code tells the parent whether the write succeeded.
    _exit(written ? 0 : 1);
  }
  int status = 0;
  // Waits for the child's end before opening, so that the file is read as the dead process left
  // it.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(Open());
  const std::vector<HistorySample> samples = store.Samples(kLoop, kT0, kT0, {});
  ASSERT_EQ(1u, samples.size());
  EXPECT_EQ(215, samples[0].record.RTempTenths());
  ASSERT_EQ(1u, store.LastKnown().size());
}

TEST_F(HistoryStoreTest, SetsADamagedFileAsideAndStartsANewOne) {
  struct Case {
    const char* what;
    bool truncate;  // else overwritten with garbage
  };
  const Case cases[] = {{"garbage", false}, {"truncated", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File(std::string(c.what) + ".db");
    {
      // The block closes this store before its file is damaged.
      HistoryStore first(log);
      ASSERT_TRUE(first.Open(path, {}));
      std::vector<HistorySample> many;
      // Six hours are 4320 samples, which gives the file enough content for half of it to be
      // missed.
      for (int64_t t = kT0; t < kT0 + 6 * 3600; t += 5) {
        many.push_back(Sample(t, kLoop, 1));
      }
      ASSERT_TRUE(first.Write(many));
    }
    if (c.truncate) {
      // Keeps the file's beginning intact, whereas the garbage below replaces it from the first
      // byte.
      boost::filesystem::resize_file(path, boost::filesystem::file_size(path) / 2);
    } else {
      std::ofstream(path, std::ios::trunc) << std::string(8192, 'x');
    }
    // Starts after the first store is done, so the count covers the reopening alone.
    LogCapture capture("History");
    HistoryStore reopened(log);
    // Damage is no failure of Open: it succeeds with a new file, and the log tells of the old one.
    ASSERT_TRUE(reopened.Open(path, {}));
    EXPECT_EQ(1u, capture.CountStartingWith("ERROR", "HistoryStore: The history '" + path + "' is damaged"));
    std::size_t aside = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.Path())) {
      // Both cases share the directory, so the prefix includes the case's own name to count its
      // file alone.
      aside += entry.path().filename().string().rfind(std::string(c.what) + ".db.damaged-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(1u, aside);
    // The new file starts without the old samples and takes writes as usual.
    EXPECT_TRUE(reopened.LastKnown().empty());
    EXPECT_TRUE(reopened.Write({Sample(kT0, kLoop, 3)}));
    EXPECT_EQ(1u, reopened.Samples(kLoop, kT0, kT0, {}).size());
  }
}

}  // namespace
