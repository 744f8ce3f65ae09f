// The loops' history at the box's size: 127 devices x 4 loops.
//
//   ostrel-bench-history --dir DIR --phase fill       a full history (7 days of minutes, the
//                                                     last 2 h of 5 s samples) in DIR/history.db
//   ostrel-bench-history --dir DIR --phase record     an hour of polls (720 rounds) into
//                                                     DIR/record.db, flushed every 30 s
//   ostrel-bench-history --dir DIR --phase query      GET 24 h of one loop (JSON), then a device's
//                                                     7 days as CSV, from DIR/history.db
//                                                     (--only loop|device: one of them)
//
// Each phase prints "key=value" lines. bench/run.sh runs record and query under callgrind
// with --toggle-collect on the recorder's OnQuickInfo and the store's Write (instructions
// per recorded sample) and on HistoryNode::Get (instructions per query).

#include <log4cpp/Category.hh>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "domain/history/HistoryNode.h"
#include "domain/history/HistoryRecorder.h"
#include "domain/history/HistoryStore.h"
#include "remoteitf/Document.h"
#include "util/Util.h"

namespace {

// At this size one round of polls is 127 * 4 = 508 samples, the unit behind the batch sizes and
// sample counts in every phase.
constexpr unsigned kDevices = 127;
constexpr unsigned kLoops = 4;

// Builds a repeatable 8-byte record from loop and time alone, so at one time the same loop of
// every device gets equal bytes. For time 1000 and loop 2, tenths is 150 + 202 % 100 = 152, w0 is
// 0x0898 and w1 is 0x8884, stored low byte first as 98 08 84 88; the next two bytes are C8 and 8E.
domain::QuendoQuickInfoMessage::QuickInfo Record(unsigned loop, int64_t time) {
  domain::QuendoQuickInfoMessage::QuickInfo record;
  const int tenths = 150 + static_cast<int>((time / 5 + loop) % 100);
  const unsigned w0 = (static_cast<unsigned>(tenths) & 0x7FFu) | (1u << 11);
  const unsigned w1 = (static_cast<unsigned>(tenths - 20) & 0x7FFu) | (1u << 11) | (1u << 15);
  record.bytes = {static_cast<uint8_t>(w0 & 0xFF), static_cast<uint8_t>(w0 >> 8), static_cast<uint8_t>(w1 & 0xFF),
                  static_cast<uint8_t>(w1 >> 8), static_cast<uint8_t>(0x80 | (time / 5 % 128)),
                  static_cast<uint8_t>(0x80 | (time / 7 % 128)), 0, 44};
  return record;
}

// One sample of every loop at time.
void Round(int64_t time, std::vector<domain::HistorySample>& out) {
  // Appends 508 samples and leaves what out already holds, so the caller has to clear it after
  // each write.
  for (unsigned device = 1; device <= kDevices; ++device) {
    for (unsigned loop = 0; loop < kLoops; ++loop) {
      out.push_back({time, domain::HistoryStore::Key(device, loop), Record(loop, time)});
    }
  }
}

// Returns the rest of the first line that begins with key, or an empty string if the file can't be
// opened or no line matches. Matching at position 0 keeps "write_bytes: " from picking up the
// cancelled_write_bytes line.
std::string ProcField(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, std::strlen(key), key) == 0) {
      return line.substr(std::strlen(key));
    }
  }
  return "";
}

// A missing counter reads as 0, since atoll turns an empty string into 0.
long long IoCounter(const char* key) { return std::atoll(ProcField("/proc/self/io", key).c_str()); }

long long FileBytes(const std::string& path) {
  long long total = 0;
  // The write-ahead log counts too, because committed pages may still sit there while the database
  // is open. A file that does not exist adds 0 through the error code instead of throwing.
  for (const char* suffix : {"", "-wal"}) {
    boost::system::error_code ec;
    const auto size = boost::filesystem::file_size(path + suffix, ec);
    total += ec ? 0 : static_cast<long long>(size);
  }
  return total;
}

// Fill and query each count back from their own call of this, so query should follow fill closely;
// later, its ranges slide past the end of the stored data.
int64_t Now() { return util::PTimeToTimeT(util::LocalTimeNow()); }

int Fill(const std::string& dir) {
  const std::string path = dir + "/history.db";
  boost::filesystem::remove(path);
  domain::HistoryStore store(log4cpp::Category::getInstance("History"));
  if (!store.Open(path, {})) {
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  const int64_t now = Now();
  const int64_t raw_from = now - 2 * 3600;
  std::vector<domain::HistorySample> batch;
  // Minutes of 7 days: one sample a minute is enough for the hour rows, whose size
  // does not depend on the samples a minute.
  for (int64_t t = now - 7 * 86400 + 60; t < raw_from; t += 60) {
    Round(t, batch);
    // With 60 s steps exactly one t in each clock hour lands in the last minute, so a full hour of
    // 60 * 508 = 30,480 samples goes out in one Write.
    if (t % 3600 >= 3540) {
      store.Write(batch);
      batch.clear();
    }
  }
  // Writes the hour cut short by raw_from. The clear after it keeps these samples from being
  // written again with the first 5 s batch.
  store.Write(batch);
  batch.clear();
  for (int64_t t = raw_from; t <= now; t += 5) {
    Round(t, batch);
    // Six rounds, 30 s of samples, make one batch. Both ends of the 2 h are included, which gives
    // 1,441 rounds, so one round is left for the Write after the loop.
    if (batch.size() >= 6 * kDevices * kLoops) {
      store.Write(batch);
      batch.clear();
    }
  }
  store.Write(batch);
  store.Close();
  std::cout << "fill_seconds="
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << "\n"
            << "db_bytes=" << FileBytes(path) << "\n";
  return 0;
}

int RecordHour(const std::string& dir, unsigned rounds) {
  const std::string path = dir + "/record.db";
  boost::filesystem::remove(path);
  // The event loop's part: the recorder only queues (its flush is far away).
  domain::HistoryRecorder::Settings settings;
  settings.path = dir + "/queue.db";
  settings.flush = std::chrono::hours(24);
  auto recorder = std::make_shared<domain::HistoryRecorder>(settings);
  domain::HistoryStore store(log4cpp::Category::getInstance("History"));
  if (!recorder->Start() || !store.Open(path, {})) {
    return 1;
  }
  // Read after both databases are open, so that creating them is not counted. The counters are for
  // the whole process, recorder included.
  const long long wchar = IoCounter("wchar: ");
  const long long written = IoCounter("write_bytes: ");
  // With 720 rounds the samples start 3,600 s ago and the last one lies 5 s before now.
  const int64_t start = Now() - rounds * 5;
  std::vector<domain::HistorySample> batch;
  // The id strings are made once here rather than for each of the 365,760 calls to OnQuickInfo.
  std::vector<std::string> devices;
  for (unsigned device = 1; device <= kDevices; ++device) {
    devices.push_back(std::to_string(device));
  }
  const std::string loops[kLoops] = {"0", "1", "2", "3"};
  uint64_t samples = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    const int64_t time = start + 5 * round;
    for (unsigned device = 1; device <= kDevices; ++device) {
      for (unsigned loop = 0; loop < kLoops; ++loop) {
        domain::QuendoQuickInfoMessage message(Record(loop, time), static_cast<unsigned char>(device),
                                               static_cast<unsigned char>(loop));
        // Gives the message the simulated time, the same second the store's sample carries,
        // instead of leaving the hour's polls without their 5 s spacing.
        message.SetTimestamp(boost::posix_time::from_time_t(static_cast<std::time_t>(time)));
        recorder->OnQuickInfo(devices[device - 1], loops[loop], message, true);
        batch.push_back({time, domain::HistoryStore::Key(device, loop), message.GetQuickInfoData()});
        ++samples;
      }
    }
    if (round % 6 == 5) {  // every 30 s, as the recorder's thread
      store.Write(batch);
      batch.clear();
    }
  }
  // Empty after 720 rounds, a multiple of 6; with --rounds 100 it holds the last 4 rounds, 2,032
  // samples.
  store.Write(batch);
  std::cout << "samples=" << samples << "\n"
            << "wchar_bytes=" << IoCounter("wchar: ") - wchar << "\n"
            << "write_bytes=" << IoCounter("write_bytes: ") - written << "\n"
            << "db_bytes=" << FileBytes(path) << "\n";
  return 0;
}

// JSON is asked for by leaving the format field out; the headers are passed as an empty tree.
std::vector<remoteitf::CallParameter> Query(const std::string& from, const std::string& to, bool csv) {
  auto fields = std::make_shared<boost::property_tree::ptree>();
  fields->put("from", from);
  fields->put("to", to);
  if (csv) {
    fields->put("format", "csv");
  }
  return {{remoteitf::CallParameter::HTTP_HEADERS, std::make_shared<boost::property_tree::ptree>()},
          {remoteitf::CallParameter::REQUEST_PARAMETERS, fields}};
}

int QueryPhase(const std::string& dir, unsigned repeat, const std::string& only) {
  domain::HistoryRecorder::Settings settings;
  settings.path = dir + "/history.db";
  settings.flush = std::chrono::hours(24);
  auto recorder = std::make_shared<domain::HistoryRecorder>(settings);
  if (!recorder->Start()) {
    return 1;
  }
  const int64_t now = Now();
  // Whole minutes: the day of one loop is 1,440 points.
  const int64_t to = now - now % 60 - 2 * 3600 - 60;
  std::size_t bytes = 0;
  // Only the exact words "device" and "loop" skip a query, whose figure then prints as 0; any
  // other value runs both.
  for (unsigned i = 0; i < (only == "device" ? 0 : repeat); ++i) {
    remoteitf::CallParameter out;
    recorder->Node("5", "0")->Get(Query(std::to_string(to - 86400 + 60), std::to_string(to), false), &out);
    bytes = boost::any_cast<std::string>(out.data).size();
  }
  std::cout << "loop_day_json_bytes=" << bytes << "\n";
  std::size_t lines = 0;
  for (unsigned i = 0; i < (only == "loop" ? 0 : repeat); ++i) {
    remoteitf::CallParameter out;
    // An empty loop id asks for the device as a whole.
    recorder->Node("5", "")->Get(Query(std::to_string(now - 7 * 86400), std::to_string(now), true), &out);
    // Casting to a reference avoids copying the week's CSV; it stays valid only while out lives.
    const std::string& body = boost::any_cast<const remoteitf::Document&>(out.data).body;
    lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  }
  std::cout << "device_week_csv_lines=" << lines << "\n"
            << "rss_kib=" << std::atoll(ProcField("/proc/self/status", "VmRSS:").c_str()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string dir = ".";
  std::string phase;
  unsigned rounds = 720;
  unsigned repeat = 10;
  std::string only;  // "loop" or "device": that query alone
  // Takes arguments in pairs: an unknown key is skipped with its value, and a last option without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--dir") {
      dir = argv[i + 1];
    } else if (key == "--phase") {
      phase = argv[i + 1];
    } else if (key == "--rounds") {
      rounds = static_cast<unsigned>(std::atoi(argv[i + 1]));
    } else if (key == "--only") {
      only = argv[i + 1];
    } else if (key == "--repeat") {
      repeat = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
  }
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::WARN);
  if (phase == "fill") {
    return Fill(dir);
  }
  if (phase == "record") {
    return RecordHour(dir, rounds);
  }
  if (phase == "query") {
    return QueryPhase(dir, repeat, only);
  }
  std::cerr << "usage: ostrel-bench-history --dir DIR --phase fill|record|query [--rounds N] [--repeat N]\n";
  // 2 means a missing or unknown phase; a database that can't be opened gives 1.
  return 2;
}
