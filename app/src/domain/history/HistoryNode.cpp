/*
 * Answers a GET for the history of one loop, or of all loops of a device, as JSON or CSV. Get
 * settles the format and the time range first, and the range decides between polled values and
 * minute aggregates. It then fetches the points of each loop and writes them through Text, a raw
 * buffer whose Put calls check no bounds: callers reserve space with Room before they write. Times
 * are local wall-clock time counted as if it were UTC, from parsing through to output.
 */
#include "domain/history/HistoryNode.h"

#include <algorithm>
#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "domain/history/HistoryRecorder.h"
#include "remoteitf/Document.h"
#include "remoteitf/Exceptions.h"
#include "util/Util.h"

namespace domain {

namespace {

using Field = MinuteAggregate::Field;

// Accepts epoch seconds, or 19 characters of date and time with a blank or a 'T' between them. On
// false, seconds is left as it was.
bool ParseTime(std::string text, int64_t& seconds) {
  if (text.empty()) {
    return false;
  }
  // At most 12 digits, which keeps std::stoll below from overflowing. A sign is not a digit, so
  // negative numbers fall through to the date form and fail there.
  bool digits = text.size() <= 12;
  for (const char c : text) {
    digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  if (digits) {
    // Seconds since 1970 in UTC; the history counts the box's local time literally.
    const auto utc = static_cast<std::time_t>(std::stoll(text));
    std::tm local{};
    if (localtime_r(&utc, &local) == nullptr) {
      return false;
    }
    // localtime_r gives the wall-clock fields and timegm reads them back as if they were UTC. On a
    // box one hour ahead of UTC, 0 becomes 3600, which prints as 01:00:00.
    seconds = static_cast<int64_t>(timegm(&local));
    return true;
  }
  // The form with a 'T' is rewritten to the one with a blank, which StringToPTime gets in both
  // cases.
  if (text.size() == 19 && text[10] == 'T') {
    text[10] = ' ';
  }
  if (text.size() != 19) {
    return false;
  }
  const boost::posix_time::ptime time = util::StringToPTime(text);
  if (time.is_special()) {
    return false;
  }
  seconds = util::PTimeToTimeT(time);
  return true;
}

// The answer's text, written through a pointer into a buffer made large enough before
// each point: a day of one loop is 400 KB of 1,440 points, and appending to a string
// piece by piece cost more than 5,000 instructions a point (its checks and calls).
class Text {
 public:
  // Not a string: its resize would first fill the 400 KB with zeros.
  explicit Text(std::size_t reserve) : buffer_(new char[reserve]), size_(reserve), p_(buffer_.get()) {}

  // Room for n more characters.
  void Room(std::size_t n) {
    // Taken as an offset, because p_ points into the old buffer and has to be set anew after
    // growing. Doubling keeps the number of copies small when the first estimate was too low.
    const std::size_t used = static_cast<std::size_t>(p_ - buffer_.get());
    if (used + n > size_) {
      size_ = std::max(size_ * 2, used + n);
      std::unique_ptr<char[]> grown(new char[size_]);
      std::memcpy(grown.get(), buffer_.get(), used);
      buffer_ = std::move(grown);
      p_ = buffer_.get() + used;
    }
  }
  template <std::size_t N>
  void Put(const char (&literal)[N]) {
    // N counts the literal's terminating zero, which must not reach the text.
    std::memcpy(p_, literal, N - 1);
    p_ += N - 1;
  }
  void Put(const char* text, std::size_t size) {
    std::memcpy(p_, text, size);
    p_ += size;
  }
  void Put(char c) { *p_++ = c; }
  void Unsigned(unsigned value) {
    // Digits come out lowest first, so they are collected here and written backwards. A 32-bit
    // value has at most 10; the do loop makes 0 print as "0".
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) {
      *p_++ = digits[--n];
    }
  }
  // Hundredths as a decimal number without trailing zeros: 2150 "21.5", 10000 "100".
  // Two digits at a time from a table: a week of a device is 730,000 numbers.
  void Hundredths(int value) {
    static const char kPairs[] =
        "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
        "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
    if (value < 0) {
      *p_++ = '-';
      value = -value;
    }
    const auto magnitude = static_cast<unsigned>(value);
    // 2150 splits into whole 21 and fraction 50.
    unsigned whole = magnitude / 100;
    const unsigned fraction = magnitude - whole * 100;
    // The table path below writes at most three digits, so larger numbers take the general one.
    if (whole >= 1000) {
      Unsigned(whole);
    } else {
      if (whole >= 100) {
        *p_++ = static_cast<char>('0' + whole / 100);
        whole %= 100;
        // After the hundreds digit both remaining digits are needed, zeros included: 105 is '1'
        // and then the pair "05".
        std::memcpy(p_, kPairs + 2 * whole, 2);
        p_ += 2;
      } else if (whole >= 10) {
        std::memcpy(p_, kPairs + 2 * whole, 2);
        p_ += 2;
      } else {
        *p_++ = static_cast<char>('0' + whole);
      }
    }
    // The first digit is written even when it is zero, the second only when it is not: 5 gives
    // ".05", 50 gives ".5", 0 nothing at all.
    if (fraction != 0) {
      *p_++ = '.';
      *p_++ = kPairs[2 * fraction];
      if (kPairs[2 * fraction + 1] != '0') {
        *p_++ = kPairs[2 * fraction + 1];
      }
    }
  }
  // "YYYY-MM-DD HH:MM:SS" of local seconds; the date is worked out once a day of points.
  void Time(int64_t seconds) {
    // Rounds down for times before 1970 as well: second -1 is on day -1, at 86399 s into it. Plain
    // division would give day 0 and a negative time of day.
    const int64_t day = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    if (day != day_) {
      day_ = day;
      FormatDate(day);
    }
    const auto in_day = static_cast<unsigned>(seconds - day * 86400);
    // Eleven characters are the date and the blank after it; the time fills positions 11 to 18,
    // which makes the 19 that p_ moves on.
    std::memcpy(p_, date_, 11);
    const unsigned fields[3] = {in_day / 3600, in_day / 60 % 60, in_day % 60};
    for (int i = 0; i < 3; ++i) {
      p_[11 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
      p_[12 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
      if (i < 2) {
        p_[13 + 3 * i] = ':';
      }
    }
    p_ += 19;
  }
  std::string Release() { return std::string(buffer_.get(), static_cast<std::size_t>(p_ - buffer_.get())); }

 private:
  // Days since 1970 to the civil date (H. Hinnant's algorithm).
  void FormatDate(int64_t days) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. The
    // calendar repeats after 146097 days, or 400 years. Day 0 of 1970 gives era 4, yoe 369, doy
    // 306 and mp 10, hence day 1 of month 1; January and February belong to the next civil year,
    // so y is 369 + 1600 + 1 = 1970.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const auto y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
    std::snprintf(date_, sizeof(date_), "%04d-%02u-%02u ", y, m, d);
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t size_;
  char* p_;
  // No time falls on this day, so the first call of Time formats the date.
  int64_t day_ = INT64_MIN;
  char date_[32] = {};
};

// The longest point: a minute of JSON with every value and every flag.
constexpr std::size_t kPointRoom = 640;

// ",\"RTemp\":" and its kin, with their lengths.
struct Key {
  char text[24];
  std::size_t size;
};
const std::array<Key, MinuteAggregate::kFieldCount>& JsonKeys() {
  // Built once, on the first call; C++ makes that initialisation safe between threads. Each key
  // starts with its comma, as "time" always precedes it in a point.
  static const std::array<Key, MinuteAggregate::kFieldCount> keys = [] {
    std::array<Key, MinuteAggregate::kFieldCount> made{};
    for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
      made[f].size = static_cast<std::size_t>(
          std::snprintf(made[f].text, sizeof(made[f].text), ",\"%s\":", MinuteAggregate::kFieldNames[f]));
    }
    return made;
  }();
  return keys;
}

// Writes the names of the set bits, quoted and with commas for JSON. CSV gets them bare with '|'
// between, so that several faults stay in one column. No faults write nothing, which leaves an
// empty array or an empty column.
void PutFaults(Text& out, uint16_t faults, bool json) {
  if (faults == 0) {
    return;
  }
  bool first = true;
  for (std::size_t i = 0; i < MinuteAggregate::kFaultCount; ++i) {
    if ((faults & (1u << i)) == 0) {
      continue;
    }
    if (!first) {
      out.Put(json ? ',' : '|');
    }
    first = false;
    if (json) {
      out.Put('"');
    }
    out.Put(MinuteAggregate::kFaultNames[i], std::strlen(MinuteAggregate::kFaultNames[i]));
    if (json) {
      out.Put('"');
    }
  }
}

struct Range {
  int64_t from = 0;
  int64_t to = 0;
  int resolution = 5;
};

// One loop's points in the answer's form.
struct LoopPoints {
  unsigned loop = 0;
  std::vector<HistorySample> samples;          // resolution 5
  std::vector<HistoryStore::Minute> minutes;  // resolution 60
};

void PutJsonSample(Text& out, const HistorySample& sample) {
  const auto& keys = JsonKeys();
  // One reservation covers the whole point; the Put calls up to the closing brace rely on it.
  out.Room(kPointRoom);
  out.Put("{\"time\":\"");
  out.Time(sample.time);
  out.Put('"');
  for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
    out.Put(keys[f].text, keys[f].size);
    int value = 0;
    if (MinuteAggregate::ValueOf(sample.record, static_cast<Field>(f), value)) {
      out.Hundredths(value);
    } else {
      // A missing value keeps its key with null, so that all points have the same keys.
      out.Put("null");
    }
  }
  out.Put(",\"faults\":[");
  PutFaults(out, MinuteAggregate::FaultsOf(sample.record), true);
  out.Put("]}");
}

void PutJsonMinute(Text& out, const HistoryStore::Minute& minute) {
  const auto& keys = JsonKeys();
  out.Room(kPointRoom);
  out.Put("{\"time\":\"");
  out.Time(minute.start);
  out.Put('"');
  for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
    const auto field = static_cast<Field>(f);
    out.Put(keys[f].text, keys[f].size);
    // Min, Avg and Max are asked only when the field has values in this minute; otherwise a single
    // null stands in place of the object.
    if (!minute.values.Has(field)) {
      out.Put("null");
      continue;
    }
    out.Put("{\"min\":");
    out.Hundredths(minute.values.Min(field));
    out.Put(",\"avg\":");
    out.Hundredths(minute.values.Avg(field));
    out.Put(",\"max\":");
    out.Hundredths(minute.values.Max(field));
    out.Put('}');
  }
  out.Put(",\"faults\":[");
  PutFaults(out, minute.values.Faults(), true);
  out.Put("]}");
}

void PutJsonPoints(Text& out, const LoopPoints& points) {
  out.Room(16);
  out.Put("\"points\":[");
  bool first = true;
  for (const HistorySample& sample : points.samples) {
    if (!first) {
      // No Room is needed here: the comma fits in what the point before it reserved.
      out.Put(',');
    }
    first = false;
    PutJsonSample(out, sample);
  }
  for (const HistoryStore::Minute& minute : points.minutes) {
    if (!first) {
      out.Put(',');
    }
    first = false;
    PutJsonMinute(out, minute);
  }
  out.Room(4);
  out.Put(']');
}

void PutCsvHeader(Text& out, int resolution) {
  out.Room(512);
  out.Put("time,cloop");
  for (const char* name : MinuteAggregate::kFieldNames) {
    if (resolution == 5) {
      out.Put(',');
      out.Put(name, std::strlen(name));
    } else {
      // Each name becomes three columns, in the order in which PutCsvPoints writes them. The
      // suffixes must stay four characters long, as the Put below copies exactly four.
      for (const char* part : {"_min", "_avg", "_max"}) {
        out.Put(',');
        out.Put(name, std::strlen(name));
        out.Put(part, 4);
      }
    }
  }
  out.Put(",faults\n");
}

void PutCsvPoints(Text& out, const LoopPoints& points) {
  for (const HistorySample& sample : points.samples) {
    out.Room(kPointRoom);
    out.Time(sample.time);
    out.Put(',');
    out.Unsigned(points.loop);
    for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
      out.Put(',');
      int value = 0;
      // Without a value the column stays empty, but its comma is already written, so later columns
      // keep their place.
      if (MinuteAggregate::ValueOf(sample.record, static_cast<Field>(f), value)) {
        out.Hundredths(value);
      }
    }
    out.Put(',');
    PutFaults(out, MinuteAggregate::FaultsOf(sample.record), false);
    out.Put('\n');
  }
  for (const HistoryStore::Minute& minute : points.minutes) {
    out.Room(kPointRoom);
    out.Time(minute.start);
    out.Put(',');
    out.Unsigned(points.loop);
    for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
      const auto field = static_cast<Field>(f);
      if (!minute.values.Has(field)) {
        // Three commas for the three empty columns, since each column brings its own leading
        // comma.
        out.Put(",,,");
        continue;
      }
      out.Put(',');
      out.Hundredths(minute.values.Min(field));
      out.Put(',');
      out.Hundredths(minute.values.Avg(field));
      out.Put(',');
      out.Hundredths(minute.values.Max(field));
    }
    out.Put(',');
    PutFaults(out, minute.values.Faults(), false);
    out.Put('\n');
  }
}

// A format parameter wins over the Accept header, and an unknown one throws. When it is missing or
// empty, an Accept header that mentions text/csv anywhere selects CSV; otherwise the answer is
// JSON.
bool WantsCsv(const std::vector<remoteitf::CallParameter>& params) {
  const remoteitf::IResource::PTreePtr fields = remoteitf::FindRequestParameters(params);
  if (fields) {
    const std::string format = fields->get<std::string>("format", "");
    if (!format.empty()) {
      if (format == "csv") {
        return true;
      }
      if (format == "json") {
        return false;
      }
      OSTREL_THROW(remoteitf::InvalidArgument, "format must be csv or json, not '" + format + "'");
    }
  }
  for (const remoteitf::CallParameter& param : params) {
    if (param.type != remoteitf::CallParameter::HTTP_HEADERS) {
      continue;
    }
    const auto headers = boost::any_cast<remoteitf::IResource::PTreePtr>(param.data);
    if (!headers) {
      continue;
    }
    for (const auto& header : *headers) {
      if (boost::algorithm::iequals(header.first, "Accept") &&
          header.second.data().find("text/csv") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Without parameters this is the last hour. Throws InvalidArgument for an unreadable time or a
// reversed range.
Range ReadRange(const std::vector<remoteitf::CallParameter>& params, int64_t raw_depth) {
  const int64_t now = util::PTimeToTimeT(util::LocalTimeNow());
  Range range;
  range.to = now;
  const remoteitf::IResource::PTreePtr fields = remoteitf::FindRequestParameters(params);
  const std::string to = fields ? fields->get<std::string>("to", "") : "";
  const std::string from = fields ? fields->get<std::string>("from", "") : "";
  if (!to.empty() && !ParseTime(to, range.to)) {
    OSTREL_THROW(remoteitf::InvalidArgument, "to is not a time: '" + to + "'");
  }
  // Set after to has been read, so that a request with only to gets the hour before that time, not
  // the hour before now.
  range.from = range.to - 3600;
  if (!from.empty() && !ParseTime(from, range.from)) {
    OSTREL_THROW(remoteitf::InvalidArgument, "from is not a time: '" + from + "'");
  }
  if (range.from > range.to) {
    OSTREL_THROW(remoteitf::InvalidArgument, "from lies after to");
  }
  // Polled values need both: the whole range within the raw depth and a span within the limit. A
  // range that starts too early is answered in minutes throughout, never as a mix.
  const bool raw = range.from >= now - raw_depth && range.to - range.from <= HistoryNode::kRawSpanLimit;
  range.resolution = raw ? 5 : 60;
  if (!raw) {
    // Rounds down to the minute, for negative times too. The + 1 below counts the last minute
    // itself: a limit of 3 with last minute 100 starts at minute 98.
    const int64_t last_minute = range.to >= 0 ? range.to / 60 : (range.to - 59) / 60;
    const int64_t first = (last_minute - HistoryNode::kMaxMinutes + 1) * 60;
    if (range.from < first) {
      // The oldest part is cut off, not the newest. Get reports the shortened from, so the caller
      // can see what was covered.
      range.from = first;
    }
  }
  return range;
}

}  // namespace

HistoryNode::HistoryNode(std::shared_ptr<HistoryRecorder> recorder, uint32_t device, int loop)
    : remoteitf::Resource("history"), recorder_(std::move(recorder)), device_(device), loop_(loop) {}

void HistoryNode::Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
  if (p_out == nullptr) {
    throw std::invalid_argument("p_out == nullptr");
  }
  // Format and range are checked before the history is read, so a bad request throws without that
  // cost.
  const bool csv = WantsCsv(params);
  const Range range = ReadRange(params, recorder_->Depth().raw_seconds);

  std::vector<LoopPoints> loops;
  // A negative loop_ stands for the whole device. A single loop gets its entry even if it has no
  // points, and then yields an empty list.
  if (loop_ >= 0) {
    loops.push_back({static_cast<unsigned>(loop_), {}, {}});
  } else {
    for (const unsigned loop : recorder_->LoopsOf(device_)) {
      loops.push_back({loop, {}, {}});
    }
  }
  std::size_t points = 0;
  for (LoopPoints& loop : loops) {
    const uint32_t key = HistoryStore::Key(device_, loop.loop);
    if (range.resolution == 5) {
      loop.samples = recorder_->Samples(key, range.from, range.to);
    } else {
      loop.minutes = recorder_->Minutes(key, range.from, range.to);
    }
    // The total is needed before writing, to size the buffer for either format.
    points += loop.samples.size() + loop.minutes.size();
  }

  const std::string device = std::to_string(device_);
  if (csv) {
    // About 60 characters a polled value, 150 a minute.
    Text out(64 + points * (range.resolution == 5 ? 64 : 160));
    PutCsvHeader(out, range.resolution);
    for (const LoopPoints& loop : loops) {
      PutCsvPoints(out, loop);
    }
    remoteitf::Document document;
    document.content_type = "text/csv; charset=UTF-8";
    // Device 5 with loop 2 gives "device5-cloop2-history.csv", the whole device
    // "device5-history.csv".
    document.file_name =
        "device" + device + (loop_ >= 0 ? "-cloop" + std::to_string(loop_) : std::string()) + "-history.csv";
    document.body = out.Release();
    p_out->type = remoteitf::CallParameter::DOCUMENT;
    p_out->data = std::move(document);
    return;
  }
  // Only a first estimate of the size. If the points run longer, Room grows the buffer.
  Text out(256 + points * (range.resolution == 5 ? 140 : 330));
  // Covers the fixed head of the answer up to the points, with device, loop, both times and the
  // resolution.
  out.Room(256);
  out.Put("{\"device\":\"");
  out.Put(device.data(), device.size());
  out.Put('"');
  if (loop_ >= 0) {
    out.Put(",\"cloop\":\"");
    out.Unsigned(static_cast<unsigned>(loop_));
    out.Put('"');
  }
  out.Put(",\"from\":\"");
  out.Time(range.from);
  out.Put("\",\"to\":\"");
  out.Time(range.to);
  out.Put("\",\"resolution_s\":");
  out.Unsigned(static_cast<unsigned>(range.resolution));
  out.Put(',');
  if (loop_ >= 0) {
    // front() exists here, because a loop_ of 0 or more put exactly one entry into loops.
    PutJsonPoints(out, loops.front());
  } else {
    out.Put("\"cloops\":[");
    for (std::size_t i = 0; i < loops.size(); ++i) {
      // Each pass reserves for its own opening, as the loop before it may have used up the buffer.
      out.Room(32);
      if (i == 0) {
        out.Put("{\"cloop\":\"");
      } else {
        out.Put(",{\"cloop\":\"");
      }
      out.Unsigned(loops[i].loop);
      out.Put("\",");
      PutJsonPoints(out, loops[i]);
      out.Room(4);
      out.Put('}');
    }
    out.Room(4);
    out.Put(']');
  }
  out.Room(4);
  out.Put('}');
  remoteitf::SetJsonResult(p_out, out.Release());
}

}  // namespace domain
