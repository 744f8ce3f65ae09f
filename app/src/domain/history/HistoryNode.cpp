#include "domain/history/HistoryNode.h"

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

bool ParseTime(std::string text, int64_t& seconds) {
  if (text.empty()) {
    return false;
  }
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
    seconds = static_cast<int64_t>(timegm(&local));
    return true;
  }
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

// "YYYY-MM-DD HH:MM:SS" of local seconds; the date is worked out once a day of points.
class TimeText {
 public:
  void Append(std::string& out, int64_t seconds) {
    const int64_t day = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    if (day != day_) {
      day_ = day;
      FormatDate(day);
    }
    const auto in_day = static_cast<unsigned>(seconds - day * 86400);
    char text[20];
    std::memcpy(text, date_, 11);
    const unsigned fields[3] = {in_day / 3600, in_day / 60 % 60, in_day % 60};
    for (int i = 0; i < 3; ++i) {
      text[11 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
      text[12 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
      if (i < 2) {
        text[13 + 3 * i] = ':';
      }
    }
    out.append(text, 19);
  }

 private:
  // Days since 1970 to the civil date (H. Hinnant's algorithm).
  void FormatDate(int64_t days) {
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

  int64_t day_ = INT64_MIN;
  char date_[32] = {};
};

void AppendUnsigned(std::string& out, unsigned value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    out.push_back(digits[--n]);
  }
}

// Hundredths as a decimal number without trailing zeros: 2150 "21.5", 10000 "100".
void AppendHundredths(std::string& out, int value) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  const auto magnitude = static_cast<unsigned>(value);
  AppendUnsigned(out, magnitude / 100);
  const unsigned fraction = magnitude % 100;
  if (fraction != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + fraction / 10));
    if (fraction % 10 != 0) {
      out.push_back(static_cast<char>('0' + fraction % 10));
    }
  }
}

void AppendFaults(std::string& out, uint16_t faults, bool json) {
  bool first = true;
  for (std::size_t i = 0; i < MinuteAggregate::kFaultCount; ++i) {
    if ((faults & (1u << i)) == 0) {
      continue;
    }
    if (!first) {
      out.push_back(json ? ',' : '|');
    }
    first = false;
    if (json) {
      out.push_back('"');
    }
    out.append(MinuteAggregate::kFaultNames[i]);
    if (json) {
      out.push_back('"');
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

void AppendJsonSample(std::string& out, TimeText& times, const HistorySample& sample) {
  out.append("{\"time\":\"");
  times.Append(out, sample.time);
  out.push_back('"');
  for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
    out.append(",\"").append(MinuteAggregate::kFieldNames[f]).append("\":");
    int value = 0;
    if (MinuteAggregate::ValueOf(sample.record, static_cast<Field>(f), value)) {
      AppendHundredths(out, value);
    } else {
      out.append("null");
    }
  }
  out.append(",\"faults\":[");
  AppendFaults(out, MinuteAggregate::FaultsOf(sample.record), true);
  out.append("]}");
}

void AppendJsonMinute(std::string& out, TimeText& times, const HistoryStore::Minute& minute) {
  out.append("{\"time\":\"");
  times.Append(out, minute.start);
  out.push_back('"');
  for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
    const auto field = static_cast<Field>(f);
    out.append(",\"").append(MinuteAggregate::kFieldNames[f]).append("\":");
    if (!minute.values.Has(field)) {
      out.append("null");
      continue;
    }
    out.append("{\"min\":");
    AppendHundredths(out, minute.values.Min(field));
    out.append(",\"avg\":");
    AppendHundredths(out, minute.values.Avg(field));
    out.append(",\"max\":");
    AppendHundredths(out, minute.values.Max(field));
    out.push_back('}');
  }
  out.append(",\"faults\":[");
  AppendFaults(out, minute.values.Faults(), true);
  out.append("]}");
}

void AppendJsonPoints(std::string& out, TimeText& times, const LoopPoints& points) {
  out.append("\"points\":[");
  bool first = true;
  for (const HistorySample& sample : points.samples) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    AppendJsonSample(out, times, sample);
  }
  for (const HistoryStore::Minute& minute : points.minutes) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    AppendJsonMinute(out, times, minute);
  }
  out.push_back(']');
}

void AppendCsvHeader(std::string& out, int resolution) {
  out.append("time,cloop");
  for (const char* name : MinuteAggregate::kFieldNames) {
    if (resolution == 5) {
      out.append(",").append(name);
    } else {
      for (const char* part : {"_min", "_avg", "_max"}) {
        out.append(",").append(name).append(part);
      }
    }
  }
  out.append(",faults\n");
}

void AppendCsvPoints(std::string& out, TimeText& times, const LoopPoints& points) {
  for (const HistorySample& sample : points.samples) {
    times.Append(out, sample.time);
    out.push_back(',');
    AppendUnsigned(out, points.loop);
    for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
      out.push_back(',');
      int value = 0;
      if (MinuteAggregate::ValueOf(sample.record, static_cast<Field>(f), value)) {
        AppendHundredths(out, value);
      }
    }
    out.push_back(',');
    AppendFaults(out, MinuteAggregate::FaultsOf(sample.record), false);
    out.push_back('\n');
  }
  for (const HistoryStore::Minute& minute : points.minutes) {
    times.Append(out, minute.start);
    out.push_back(',');
    AppendUnsigned(out, points.loop);
    for (unsigned f = 0; f < MinuteAggregate::kFieldCount; ++f) {
      const auto field = static_cast<Field>(f);
      const bool has = minute.values.Has(field);
      for (int part = 0; part < 3; ++part) {
        out.push_back(',');
        if (has) {
          AppendHundredths(out, part == 0 ? minute.values.Min(field)
                                          : (part == 1 ? minute.values.Avg(field) : minute.values.Max(field)));
        }
      }
    }
    out.push_back(',');
    AppendFaults(out, minute.values.Faults(), false);
    out.push_back('\n');
  }
}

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
  range.from = range.to - 3600;
  if (!from.empty() && !ParseTime(from, range.from)) {
    OSTREL_THROW(remoteitf::InvalidArgument, "from is not a time: '" + from + "'");
  }
  if (range.from > range.to) {
    OSTREL_THROW(remoteitf::InvalidArgument, "from lies after to");
  }
  const bool raw = range.from >= now - raw_depth && range.to - range.from <= HistoryNode::kRawSpanLimit;
  range.resolution = raw ? 5 : 60;
  if (!raw) {
    const int64_t last_minute = range.to >= 0 ? range.to / 60 : (range.to - 59) / 60;
    const int64_t first = (last_minute - HistoryNode::kMaxMinutes + 1) * 60;
    if (range.from < first) {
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
  const bool csv = WantsCsv(params);
  const Range range = ReadRange(params, recorder_->Depth().raw_seconds);

  std::vector<LoopPoints> loops;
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
    points += loop.samples.size() + loop.minutes.size();
  }

  std::string out;
  TimeText times;
  const std::string device = std::to_string(device_);
  if (csv) {
    // About 60 characters a polled value, 150 a minute.
    out.reserve(64 + points * (range.resolution == 5 ? 64 : 160));
    AppendCsvHeader(out, range.resolution);
    for (const LoopPoints& loop : loops) {
      AppendCsvPoints(out, times, loop);
    }
    remoteitf::Document document;
    document.content_type = "text/csv; charset=UTF-8";
    document.file_name =
        "device" + device + (loop_ >= 0 ? "-cloop" + std::to_string(loop_) : std::string()) + "-history.csv";
    document.body = std::move(out);
    p_out->type = remoteitf::CallParameter::DOCUMENT;
    p_out->data = std::move(document);
    return;
  }
  out.reserve(160 + points * (range.resolution == 5 ? 140 : 330));
  out.append("{\"device\":\"").append(device).push_back('"');
  if (loop_ >= 0) {
    out.append(",\"cloop\":\"");
    AppendUnsigned(out, static_cast<unsigned>(loop_));
    out.push_back('"');
  }
  out.append(",\"from\":\"");
  times.Append(out, range.from);
  out.append("\",\"to\":\"");
  times.Append(out, range.to);
  out.append("\",\"resolution_s\":");
  AppendUnsigned(out, static_cast<unsigned>(range.resolution));
  out.push_back(',');
  if (loop_ >= 0) {
    AppendJsonPoints(out, times, loops.front());
  } else {
    out.append("\"cloops\":[");
    for (std::size_t i = 0; i < loops.size(); ++i) {
      out.append(i == 0 ? "{\"cloop\":\"" : ",{\"cloop\":\"");
      AppendUnsigned(out, loops[i].loop);
      out.append("\",");
      AppendJsonPoints(out, times, loops[i]);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  remoteitf::SetJsonResult(p_out, std::move(out));
}

}  // namespace domain
