/*
 * Keeps samples in an SQLite file in three forms: raw rows of one minute and loop, hour rows of 60
 * minute aggregates, and the newest record of each loop. Write merges a batch into the raw rows,
 * folds finished hours into hour rows and prunes old rows, in one transaction on the writer
 * connection. Reads use a second, read-only connection under reader_mutex_ and merge in the
 * caller's unwritten samples. folded_until_ divides the two sources of Minutes: hours below it
 * come from hour rows, later ones from raw rows. Write takes no lock, so calls to it, Open and
 * Close must not overlap.
 */
#include "domain/history/HistoryStore.h"

#include <log4cpp/Category.hh>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <boost/filesystem.hpp>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "persistency/FileAside.h"

namespace domain {

namespace {

constexpr std::size_t kEntrySize = 9;  // second of the minute, then the 8-byte record
constexpr int64_t kMinutesPerHour = 60;
constexpr std::size_t kHourBlobSize = kMinutesPerHour * MinuteAggregate::kEncodedSize;

const char* const kSchema =
    // A new file only: three 2.4 KB hour rows fill an 8 KiB page (97 %), where one
    // filled a 4 KiB page (59 %): 7 days of 127 x 4 loops take 240 MB, not 360 MB.
    "PRAGMA page_size=8192;"
    "PRAGMA journal_mode=WAL;"
    // FULL: each flush's commit is on the card when Write returns, so a power cut
    // loses at most the samples since the last flush (one fsync a flush).
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS raw(minute INTEGER NOT NULL, loop INTEGER NOT NULL, samples BLOB NOT NULL,"
    " PRIMARY KEY(minute, loop)) WITHOUT ROWID;"
    // Rowid order is the order of writing: the 2.4 KB rows go to the end of the table,
    // only the small index entries are spread by loop.
    "CREATE TABLE IF NOT EXISTS hours(id INTEGER PRIMARY KEY, loop INTEGER NOT NULL, hour INTEGER NOT NULL,"
    " minutes BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS hours_of_loop ON hours(loop, hour);"
    "CREATE TABLE IF NOT EXISTS last(loop INTEGER PRIMARY KEY, time INTEGER NOT NULL, record INTEGER NOT NULL);";

// Page cache of each connection, in KiB (SQLite's default is 2,000 KiB, which a
// connection keeps filled with what it read). A full history of 127 x 4 loops has 58
// interior pages (dbstat: the hours table 36, since a loop's rows lie in writing order
// across the whole table; raw 19; the index, last and the schema one each), and 64
// pages of 8 KiB keep them while the leaves pass through: a device's 7 days (672 hour
// rows) reads each leaf once, a flush dirties about 15 pages. The leaves come from the
// kernel's file cache, which the system may drop, not from the server's resident set.
constexpr int kCacheKiB = 512;

// Rounds down for negative values too, for a positive divisor: FloorDiv(-1, 60) is -1 where plain
// division gives 0. The second within the minute, value - minute * 60, therefore stays within 0 to
// 59.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Byte 0 goes to the lowest eight bits, whatever the machine's byte order: bytes 1, 2 and then
// zeros give 1 + 2 * 256 = 513. UnpackRecord reverses this, so both must change together.
int64_t PackRecord(const QuendoQuickInfoMessage::QuickInfo& record) {
  uint64_t bits = 0;
  for (std::size_t i = 0; i < record.bytes.size(); ++i) {
    bits |= static_cast<uint64_t>(record.bytes[i]) << (8 * i);
  }
  return static_cast<int64_t>(bits);
}

QuendoQuickInfoMessage::QuickInfo UnpackRecord(int64_t packed) {
  QuendoQuickInfoMessage::QuickInfo record;
  const auto bits = static_cast<uint64_t>(packed);
  for (std::size_t i = 0; i < record.bytes.size(); ++i) {
    record.bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  return record;
}

// The samples of one raw row, by second of the minute.
using Chunk = std::map<unsigned, QuendoQuickInfoMessage::QuickInfo>;

// An incomplete entry at the end is ignored: 20 bytes give two entries of 9 and leave 2 unread.
// Size 0 leaves the chunk as it was.
void DecodeChunk(const uint8_t* data, std::size_t size, Chunk& chunk) {
  for (std::size_t at = 0; at + kEntrySize <= size; at += kEntrySize) {
    QuendoQuickInfoMessage::QuickInfo record;
    std::memcpy(record.bytes.data(), data + at + 1, record.bytes.size());
    chunk[data[at]] = record;
  }
}

// The map's order writes the seconds ascending, which lets ReadChunk deliver samples in time order
// without sorting.
std::vector<uint8_t> EncodeChunk(const Chunk& chunk) {
  std::vector<uint8_t> blob;
  blob.reserve(chunk.size() * kEntrySize);
  for (const auto& entry : chunk) {
    blob.push_back(static_cast<uint8_t>(entry.first));
    blob.insert(blob.end(), entry.second.bytes.begin(), entry.second.bytes.end());
  }
  return blob;
}

// The low byte of an extended SQLite code is its primary code: 267 (SQLITE_CORRUPT_VTAB) becomes
// 11 (SQLITE_CORRUPT).
bool IsDamage(int code) {
  code &= 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// A failure of the file's content, as opposed to one of opening it at all.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

HistoryStore::HistoryStore(log4cpp::Category& log) : log_(log) {}

HistoryStore::~HistoryStore() { Close(); }

// Damage in the first attempt moves the file away and leads to a second attempt with a new one;
// damage there, or another kind of error in either attempt, ends with false.
bool HistoryStore::Open(const std::string& path, const Depth& depth) {
  depth_ = depth;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (OpenFiles(path)) {
        return true;
      }
      return false;
    } catch (const Damaged& e) {
      // The connections must be closed before their files are moved.
      CloseFiles();
      if (attempt != 0) {
        log_.error("HistoryStore: A new history in '" + path + "' cannot be used either: " + e.what());
        return false;
      }
      try {
        const std::string aside = persistency::MoveAside(path, "damaged");
        // The write-ahead log belongs to the old database and must not lie beside the new one of
        // the same name.
        for (const char* suffix : {"-wal", "-shm"}) {
          if (boost::filesystem::exists(path + suffix)) {
            persistency::MoveAside(path + suffix, "damaged");
          }
        }
        log_.error("HistoryStore: The history '" + path + "' is damaged (" + e.what() + "); kept as '" + aside +
                   "', starting a new history");
      } catch (const std::exception& aside_error) {
        log_.error("HistoryStore: The history '" + path + "' is damaged (" + e.what() +
                   ") and cannot be set aside: " + aside_error.what());
        return false;
      }
    } catch (const std::exception& e) {
      CloseFiles();
      log_.error("HistoryStore: Cannot open the history '" + path + "': " + e.what());
      return false;
    }
  }
  return false;
}

bool HistoryStore::OpenFiles(const std::string& path) {
  const auto fail = [](sqlite3* db, const std::string& what) {
    // SQLite leaves the handle null when it has no memory for it. After other open errors the
    // handle exists, carries the message and still has to be closed, which Open does through
    // CloseFiles.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_CANTOPEN;
    const std::string text = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    if (IsDamage(code)) {
      throw Damaged(text);
    }
    throw std::runtime_error(text);
  };
  // With NOMUTEX, SQLite does not serialize calls on a connection: writer_ relies on a single
  // writing thread, reader_ on reader_mutex_.
  if (sqlite3_open_v2(path.c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    fail(writer_, "open");
  }
  sqlite3_busy_timeout(writer_, 2000);
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheKiB);
  if (sqlite3_exec(writer_, cache.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(writer_, "cache_size");
  }
  if (sqlite3_exec(writer_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(writer_, "schema");
  }
  // The verdict is text, which the statement type does not read.
  {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(writer_, "PRAGMA quick_check(1)", -1, &check, nullptr) != SQLITE_OK) {
      fail(writer_, "quick_check");
    }
    const int step = sqlite3_step(check);
    const unsigned char* text = step == SQLITE_ROW ? sqlite3_column_text(check, 0) : nullptr;
    // Copied because the text belongs to the statement and is gone after sqlite3_finalize.
    const std::string verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    sqlite3_finalize(check);
    if (step != SQLITE_ROW) {
      fail(writer_, "quick_check");
    }
    // A finding is an ordinary result row, not an SQLite error, so it is turned into Damaged here
    // to make Open start a new file.
    if (verdict != "ok") {
      throw Damaged("quick_check: " + verdict);
    }
  }
  // Opened after the schema has run: a read-only connection cannot create the file or the tables
  // its statements name.
  if (sqlite3_open_v2(path.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail(reader_, "open for reading");
  }
  sqlite3_busy_timeout(reader_, 2000);
  if (sqlite3_exec(reader_, cache.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(reader_, "cache_size");
  }

  chunk_get_ = SqliteStatement(writer_, "SELECT samples FROM raw WHERE minute = ?1 AND loop = ?2");
  chunk_put_ = SqliteStatement(writer_, "INSERT OR REPLACE INTO raw(minute, loop, samples) VALUES(?1, ?2, ?3)");
  // The time condition keeps a late batch from putting back an older value: with 100 stored, a
  // sample of 90 changes nothing, while one of 100 or 110 replaces it.
  last_put_ = SqliteStatement(writer_,
                              "INSERT INTO last(loop, time, record) VALUES(?1, ?2, ?3) ON CONFLICT(loop) DO UPDATE"
                              " SET time = excluded.time, record = excluded.record WHERE excluded.time >= last.time");
  fold_rows_ = SqliteStatement(writer_, "SELECT minute, loop, samples FROM raw WHERE minute >= ?1 AND minute < ?2");
  hour_put_ = SqliteStatement(writer_, "INSERT OR REPLACE INTO hours(loop, hour, minutes) VALUES(?1, ?2, ?3)");
  next_raw_ = SqliteStatement(writer_, "SELECT min(minute) FROM raw WHERE minute >= ?1");
  prune_raw_ = SqliteStatement(writer_, "DELETE FROM raw WHERE minute < ?1");
  prune_hours_ = SqliteStatement(writer_, "DELETE FROM hours WHERE hour < ?1");
  {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    read_chunk_ = SqliteStatement(reader_, "SELECT samples FROM raw WHERE minute = ?1 AND loop = ?2");
    read_hours_ = SqliteStatement(
        reader_, "SELECT hour, minutes FROM hours WHERE loop = ?1 AND hour >= ?2 AND hour <= ?3 ORDER BY hour");
    read_last_ = SqliteStatement(reader_, "SELECT loop, time, record FROM last");
  }

  // max and min over an empty table still return a row, holding NULL, hence the IsNull checks here
  // and below.
  SqliteStatement newest(writer_, "SELECT max(time) FROM last");
  newest_ = newest.Step() && !newest.IsNull(0) ? newest.Int(0) : 0;
  // Folding resumes after the newest hour row: hour 501 if that row is 500. Without hour rows it
  // begins at the oldest raw row, minute 30,125 giving hour 502, and in a store without raw rows
  // at the hour of newest_.
  SqliteStatement folded(writer_, "SELECT max(hour) FROM hours");
  if (folded.Step() && !folded.IsNull(0)) {
    folded_until_ = folded.Int(0) + 1;
  } else {
    SqliteStatement oldest(writer_, "SELECT min(minute) FROM raw");
    folded_until_ = oldest.Step() && !oldest.IsNull(0) ? FloorDiv(oldest.Int(0), kMinutesPerHour)
                                                       : FloorDiv(newest_.load(), 3600);
  }
  return true;
}

// The lock lets a running read finish; later reads find reader_ null and return nothing. It does
// not hold off Write, so the writing thread must have ended.
void HistoryStore::Close() {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  CloseFiles();
}

// Statements go before their connections, since sqlite3_close_v2 keeps a connection alive while
// statements remain. Closing null does nothing, so a half-opened store or a second call is fine.
void HistoryStore::CloseFiles() {
  for (SqliteStatement* statement : {&chunk_get_, &chunk_put_, &last_put_, &fold_rows_, &hour_put_, &next_raw_,
                                     &prune_raw_, &prune_hours_, &read_chunk_, &read_hours_, &read_last_}) {
    *statement = SqliteStatement();
  }
  // The writer closes last because the last connection to close moves the write-ahead log into the
  // database, which a read-only one cannot do.
  sqlite3_close_v2(reader_);
  reader_ = nullptr;
  sqlite3_close_v2(writer_);
  writer_ = nullptr;
}

bool HistoryStore::Write(const std::vector<HistorySample>& samples) {
  if (writer_ == nullptr) {
    return false;
  }
  try {
    // Takes the write lock at the start, so that the rows read below cannot change before they are
    // written back.
    SqliteStatement::Execute(writer_, "BEGIN IMMEDIATE");
    // By minute and loop, so that each raw row is read and written once a flush.
    std::map<std::pair<int64_t, uint32_t>, Chunk> rows;
    std::map<uint32_t, const HistorySample*> newest_of_loop;
    int64_t newest = newest_.load();
    for (const HistorySample& sample : samples) {
      const int64_t minute = FloorDiv(sample.time, 60);
      // Time 125 is minute 2, second 5. A later sample of the same second replaces the earlier
      // one.
      rows[{minute, sample.loop}][static_cast<unsigned>(sample.time - minute * 60)] = sample.record;
      // A reference into the map, null when the loop is first met. The pointers lead into samples,
      // which outlives them.
      const HistorySample*& known = newest_of_loop[sample.loop];
      if (known == nullptr || sample.time >= known->time) {
        known = &sample;
      }
      newest = std::max(newest, sample.time);
    }
    for (auto& row : rows) {
      // A flush can end in the middle of a minute, so the row may already hold the seconds of an
      // earlier flush; replacing it without this merge would lose them.
      chunk_get_.Bind(1, row.first.first).Bind(2, row.first.second);
      if (chunk_get_.Step()) {
        std::size_t size = 0;
        const uint8_t* data = chunk_get_.Blob(0, size);
        Chunk stored;
        DecodeChunk(data, size, stored);
        // Only seconds the flush does not bring are taken from the stored row.
        row.second.insert(stored.begin(), stored.end());
      }
      // Reset follows the decoding because SQLite keeps a column's bytes valid only until the
      // statement is stepped or reset.
      chunk_get_.Reset();
      const std::vector<uint8_t> blob = EncodeChunk(row.second);
      chunk_put_.Bind(1, row.first.first).Bind(2, row.first.second).Bind(3, blob.data(), blob.size());
      chunk_put_.Step();
      chunk_put_.Reset();
    }
    for (const auto& loop : newest_of_loop) {
      last_put_.Bind(1, loop.first).Bind(2, loop.second->time).Bind(3, PackRecord(loop.second->record));
      last_put_.Step();
      last_put_.Reset();
    }
    // Set before folding, which takes newest_ as its clock.
    newest_ = newest;
    FoldFinishedHours();
    SqliteStatement::Execute(writer_, "COMMIT");
    return true;
  } catch (const std::exception& e) {
    log_.error(std::string("HistoryStore: Cannot write the history: ") + e.what());
    // The result is ignored: if BEGIN itself failed, there is no transaction to roll back.
    sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
}

// An hour counts as finished when a sample of a later hour exists; the system clock plays no part.
// With newest_ at 7,250 the current hour is 2, so hours 0 and 1 can be folded.
void HistoryStore::FoldFinishedHours() {
  const int64_t current_hour = FloorDiv(newest_.load(), 3600);
  bool folded = false;
  int64_t hour = folded_until_.load();
  while (hour < current_hour) {
    // Skips hours without samples (a box switched off) in one step.
    next_raw_.Bind(1, hour * kMinutesPerHour);
    const bool found = next_raw_.Step() && !next_raw_.IsNull(0);
    // With hour at 100, current_hour at 105 and the next raw row at minute 6,190, next is 103:
    // that hour is folded and the search goes on from 104. If no row is left, the jump to
    // current_hour ends the loop.
    const int64_t next = found ? FloorDiv(next_raw_.Int(0), kMinutesPerHour) : current_hour;
    next_raw_.Reset();
    if (next >= current_hour) {
      hour = current_hour;
      break;
    }
    FoldHour(next);
    folded = true;
    hour = next + 1;
  }
  // Pruning is passed over too while no hour has finished, so the deletes do not run at every
  // flush.
  if (hour == folded_until_.load() && !folded) {
    return;
  }
  // Readers ask for hour rows below this and aggregate the samples from it on.
  folded_until_ = hour;
  // Raw rows go once they are older than the raw depth and made into hour rows.
  const int64_t raw_limit = std::min(FloorDiv(newest_.load() - depth_.raw_seconds, 60), hour * kMinutesPerHour);
  // With newest_ at 1,000,000 and hour at 277, a raw depth of 600 s would allow deletion below
  // minute 16,656, but the smaller 277 * 60 = 16,620 wins and keeps the hour not yet folded.
  prune_raw_.Bind(1, raw_limit);
  prune_raw_.Step();
  prune_raw_.Reset();
  // The hour in which the depth ends is kept whole, as the comparison is a strict one.
  prune_hours_.Bind(1, FloorDiv(newest_.load() - depth_.minute_seconds, 3600));
  prune_hours_.Step();
  prune_hours_.Reset();
}

// Builds one row for each loop that has raw rows in the hour; loops without any get none. The
// caller must have a transaction open, so that the hour rows and the pruning are committed
// together.
void HistoryStore::FoldHour(int64_t hour) {
  std::map<uint32_t, std::array<MinuteAggregate, kMinutesPerHour>> loops;
  fold_rows_.Bind(1, hour * kMinutesPerHour).Bind(2, (hour + 1) * kMinutesPerHour);
  while (fold_rows_.Step()) {
    const int64_t minute = fold_rows_.Int(0);
    const auto loop = static_cast<uint32_t>(fold_rows_.Int(1));
    std::size_t size = 0;
    const uint8_t* data = fold_rows_.Blob(2, size);
    Chunk chunk;
    DecodeChunk(data, size, chunk);
    // The slot is the minute within the hour: minute 6,190 of hour 103 is 6,190 - 6,180 = 10. The
    // query's bounds keep it within 0 to 59.
    MinuteAggregate& aggregate = loops[loop][static_cast<std::size_t>(minute - hour * kMinutesPerHour)];
    for (const auto& entry : chunk) {
      aggregate.Add(entry.second);
    }
  }
  fold_rows_.Reset();
  std::array<uint8_t, kHourBlobSize> blob{};
  for (const auto& loop : loops) {
    for (std::size_t slot = 0; slot < loop.second.size(); ++slot) {
      loop.second[slot].Encode(blob.data() + slot * MinuteAggregate::kEncodedSize);
    }
    // If the hour has a row already, the unique index on loop and hour makes this replace it.
    hour_put_.Bind(1, loop.first).Bind(2, hour).Bind(3, blob.data(), blob.size());
    hour_put_.Step();
    hour_put_.Reset();
  }
}

// Appends the samples of one minute in ascending time; a minute without a row adds nothing. The
// caller must hold reader_mutex_, since read_chunk_ is shared by the readers.
void HistoryStore::ReadChunk(uint32_t loop, int64_t minute, std::vector<HistorySample>& out) {
  read_chunk_.Bind(1, minute).Bind(2, loop);
  if (read_chunk_.Step()) {
    std::size_t size = 0;
    const uint8_t* data = read_chunk_.Blob(0, size);
    for (std::size_t at = 0; at + kEntrySize <= size; at += kEntrySize) {
      HistorySample sample;
      sample.time = minute * 60 + data[at];
      sample.loop = loop;
      std::memcpy(sample.record.bytes.data(), data + at + 1, sample.record.bytes.size());
      out.push_back(sample);
    }
  }
  read_chunk_.Reset();
}

namespace {

// Adds the unwritten samples of loop within [from, to] to out (sorted by time, one
// per second, the first one of a second kept).
void MergeUnwritten(uint32_t loop, int64_t from, int64_t to, const std::vector<HistorySample>& unwritten,
                    std::vector<HistorySample>& out) {
  const std::size_t stored = out.size();
  for (const HistorySample& sample : unwritten) {
    if (sample.loop == loop && sample.time >= from && sample.time <= to) {
      out.push_back(sample);
    }
  }
  // With nothing added, out is still in the order it was read, so the sort is spared.
  if (out.size() == stored) {
    return;
  }
  // The sort must be stable: a sample committed after the caller copied it is in out twice, and
  // the stored one, standing first, is kept by unique.
  std::stable_sort(out.begin(), out.end(),
                   [](const HistorySample& a, const HistorySample& b) { return a.time < b.time; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const HistorySample& a, const HistorySample& b) { return a.time == b.time; }),
            out.end());
}

int64_t NewestOf(const std::vector<HistorySample>& samples, int64_t newest) {
  for (const HistorySample& sample : samples) {
    newest = std::max(newest, sample.time);
  }
  return newest;
}

}  // namespace

std::vector<HistorySample> HistoryStore::Samples(uint32_t loop, int64_t from, int64_t to,
                                                 const std::vector<HistorySample>& unwritten) {
  std::vector<HistorySample> out;
  // There is one lookup for each minute, so the end is cut to the newest stored sample; a "to" far
  // in the future would otherwise cost lookups that find nothing.
  const int64_t last_minute = FloorDiv(std::min(to, newest_.load()), 60);
  {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    if (reader_ == nullptr) {
      return out;
    }
    for (int64_t minute = FloorDiv(from, 60); minute <= last_minute; ++minute) {
      ReadChunk(loop, minute, out);
    }
  }
  // Whole minutes were read, so the ends are trimmed: from 125 to 250 reads minutes 2 to 4,
  // seconds 120 to 299.
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const HistorySample& s) { return s.time < from || s.time > to; }),
            out.end());
  MergeUnwritten(loop, from, to, unwritten, out);
  return out;
}

// Takes finished hours from the hour rows and aggregates the rest from samples. Minutes without
// samples are left out, and the first and last minute are given whole even if the range cuts them.
std::vector<HistoryStore::Minute> HistoryStore::Minutes(uint32_t loop, int64_t from, int64_t to,
                                                        const std::vector<HistorySample>& unwritten) {
  std::vector<Minute> out;
  const int64_t first_minute = FloorDiv(from, 60);
  const int64_t last_minute = FloorDiv(to, 60);
  // Loaded once, so that both parts meet at the same minute if a fold moves the limit meanwhile.
  // At 502 the hour rows serve up to minute 30,119 and the samples from 30,120.
  const int64_t folded_minute = folded_until_.load() * kMinutesPerHour;
  std::vector<HistorySample> tail;
  {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    if (reader_ == nullptr) {
      return out;
    }
    const int64_t hours_end = std::min(last_minute, folded_minute - 1);
    if (first_minute <= hours_end) {
      // The cap keeps a very long range from reserving memory for minutes that may not exist.
      out.reserve(static_cast<std::size_t>(std::min<int64_t>(hours_end - first_minute + 1, 20000)));
      read_hours_.Bind(1, loop)
          .Bind(2, FloorDiv(first_minute, kMinutesPerHour))
          .Bind(3, FloorDiv(hours_end, kMinutesPerHour));
      while (read_hours_.Step()) {
        const int64_t hour = read_hours_.Int(0);
        std::size_t size = 0;
        const uint8_t* data = read_hours_.Blob(1, size);
        for (int64_t slot = 0; slot < kMinutesPerHour; ++slot) {
          const int64_t minute = hour * kMinutesPerHour + slot;
          const std::size_t at = static_cast<std::size_t>(slot) * MinuteAggregate::kEncodedSize;
          // The first and last hour row can reach beyond the range. The size is tested before
          // data[at] is read, so a short blob is not overrun; a first byte of 0 marks a slot to
          // leave out.
          if (minute < first_minute || minute > hours_end || at + MinuteAggregate::kEncodedSize > size ||
              data[at] == 0) {
            continue;
          }
          out.push_back({minute * 60, MinuteAggregate::Decode(data + at)});
        }
      }
      read_hours_.Reset();
    }
    const int64_t tail_end = std::min(last_minute, FloorDiv(NewestOf(unwritten, newest_.load()), 60));
    for (int64_t minute = std::max(first_minute, folded_minute); minute <= tail_end; ++minute) {
      ReadChunk(loop, minute, tail);
    }
  }
  const int64_t tail_from = std::max(first_minute, folded_minute) * 60;
  // Ends at the last second of the last minute: a "to" of 250 lies in minute 4 and gives 4 * 60 +
  // 59 = 299.
  MergeUnwritten(loop, tail_from, last_minute * 60 + 59, unwritten, tail);
  for (const HistorySample& sample : tail) {
    const int64_t start = FloorDiv(sample.time, 60) * 60;
    if (sample.time < tail_from) {
      continue;
    }
    // The tail is in time order, so a changed start means a new minute. The hour rows end before
    // the tail begins, so no sample is added to a minute taken from them.
    if (out.empty() || out.back().start != start) {
      out.push_back({start, MinuteAggregate()});
    }
    out.back().values.Add(sample.record);
  }
  return out;
}

// Gives one sample for each loop in the table, in no promised order, and nothing when the store is
// closed.
std::vector<HistorySample> HistoryStore::LastKnown() {
  std::vector<HistorySample> out;
  std::lock_guard<std::mutex> lock(reader_mutex_);
  if (reader_ == nullptr) {
    return out;
  }
  while (read_last_.Step()) {
    HistorySample sample;
    sample.loop = static_cast<uint32_t>(read_last_.Int(0));
    sample.time = read_last_.Int(1);
    sample.record = UnpackRecord(read_last_.Int(2));
    out.push_back(sample);
  }
  read_last_.Reset();
  return out;
}

}  // namespace domain
