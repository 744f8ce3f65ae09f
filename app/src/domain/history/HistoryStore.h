#pragma once
// The history of every control loop on the box in one SQLite database (WAL mode):
//   raw(minute, loop, samples)   every polled value, one row per loop and minute
//                                (12 samples of 9 bytes), kept for the raw depth;
//   hours(loop, hour, minutes)   60 minute aggregates of 40 bytes per loop and hour,
//                                made once the hour is over, kept for the minute depth;
//   last(loop, time, record)     each loop's newest sample, for the last-known values.
//
// Why this layout (figures of bench/run.sh, 127 x 4 loops): a flush appends its raw
// rows at the end of the raw table, whose key starts with the minute, so it dirties
// about 15 pages, not one page per loop as a key by loop would (508 pages, 2 MiB a
// flush). The hour rows are written once an hour; a query of one loop reads 24 of
// them for a day and looks up one raw row per minute for the last hour.
//
// Threads: Open, Close and LastKnown run on the main thread while no other thread
// uses the store. Write runs on the recorder's thread only and uses the writer
// connection; Samples and Minutes run on web-server workers and share the reader
// connection under reader_mutex_. WAL lets the two connections work at once: a reader
// sees the last committed flush. newest_ and folded_until_ are atomics written by the
// writer.
// Lock order: reader_mutex_ is a leaf.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/history/HistorySample.h"
#include "domain/history/MinuteAggregate.h"
#include "domain/history/SqliteStatement.h"

struct sqlite3;

namespace log4cpp {
class Category;
}

namespace domain {

class HistoryStore {
 public:
  struct Depth {
    int64_t raw_seconds = 2 * 3600;
    int64_t minute_seconds = 7 * 86400;
  };
  struct Minute {
    int64_t start = 0;  // seconds, a multiple of 60
    MinuteAggregate values;
  };

  explicit HistoryStore(log4cpp::Category& log);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens the database at path, creating it when missing, after SQLite's quick_check.
  // A file that is not a database or fails the check is set aside (with its WAL) as
  // path.damaged-<time>, logged as an error, and a new one is started. false (logged)
  // when not even a new file can be made.
  bool Open(const std::string& path, const Depth& depth);
  void Close();

  static uint32_t Key(uint32_t device, unsigned loop) { return device * 4u + loop; }

  // One transaction: the samples into their raw rows (a sample of a second already
  // stored replaces it), each loop's newest into last, the hours that are over into
  // hour rows, and what is older than the depths deleted. false (logged) when the
  // transaction failed; nothing of it is kept then.
  bool Write(const std::vector<HistorySample>& samples);

  // The samples of loop with from <= time <= to, oldest first, merged with
  // unwritten (samples not yet committed; one per second, the stored one wins).
  std::vector<HistorySample> Samples(uint32_t loop, int64_t from, int64_t to,
                                     const std::vector<HistorySample>& unwritten);
  // The minutes of loop that start within [from - from % 60, to], oldest first; the
  // hour that is not over yet is aggregated from its samples and unwritten.
  std::vector<Minute> Minutes(uint32_t loop, int64_t from, int64_t to, const std::vector<HistorySample>& unwritten);
  // Every loop's newest stored sample.
  std::vector<HistorySample> LastKnown();

 private:
  bool OpenFiles(const std::string& path);
  void CloseFiles();
  void FoldHour(int64_t hour);
  void FoldFinishedHours();
  // The samples of one raw row of the reader (reader_mutex_ held).
  void ReadChunk(uint32_t loop, int64_t minute, std::vector<HistorySample>& out);

  log4cpp::Category& log_;
  Depth depth_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  // The writer's statements.
  SqliteStatement chunk_get_, chunk_put_, last_put_, fold_rows_, hour_put_, next_raw_, prune_raw_, prune_hours_;
  std::mutex reader_mutex_;  // guards reader_ and the reader's statements
  SqliteStatement read_chunk_, read_hours_, read_last_;
  // The newest sample time written, and the first hour not yet made into an hour row.
  std::atomic<int64_t> newest_{0};
  std::atomic<int64_t> folded_until_{0};
};

}  // namespace domain
