#include "util/Util.h"

#include <sys/time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace util {

namespace pt = boost::posix_time;

std::string* StripString(std::string* str, char c) {
  if (str == nullptr || str->empty()) {
    return str;
  }
  auto first = str->find_first_not_of(c);
  if (first == std::string::npos) {
    str->clear();
    return str;
  }
  auto last = str->find_last_not_of(c);
  *str = str->substr(first, last - first + 1);
  return str;
}

std::string ToHexString(int value, int width) {
  std::ostringstream out;
  out << std::hex << std::setw(width) << std::setfill('0') << static_cast<uint32_t>(value);
  return out.str();
}

pt::ptime LocalTimeNow() {
  // The conversion to local time is most of a time stamp's cost, and a busy bus
  // brings thousands of frames a second: convert once per second and thread. The
  // same second maps to the same local time while the process keeps its time-zone
  // rules (localtime_r does not re-read them); should something re-read them, the
  // stamps are stale for the rest of that second at most.
  struct Memo {
    std::time_t second = -1;
    pt::ptime local;
  };
  thread_local Memo memo;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  if (now.tv_sec != memo.second) {
    std::tm parts{};
    if (::localtime_r(&now.tv_sec, &parts) == nullptr) {
      return pt::microsec_clock::local_time();
    }
    memo.local = pt::ptime_from_tm(parts);
    memo.second = now.tv_sec;
  }
  return memo.local + pt::microseconds(now.tv_usec);
}

int64_t PTimeToTimeT(const pt::ptime& t) {
  if (t.is_special()) {
    return 0;
  }
  static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // Whole seconds, truncated toward zero, in 64 bits so that times past 2038 stay right.
  const pt::time_duration diff = t - epoch;
  const int64_t ticks = diff.ticks();
  return ticks / pt::time_duration::ticks_per_second();
}

pt::ptime StringToPTime(const std::string& s) {
  static const std::locale input_locale(std::locale::classic(),
                                        new pt::time_input_facet("%Y-%m-%d %H:%M:%S"));
  pt::ptime result(boost::date_time::not_a_date_time);
  std::istringstream in(s);
  in.imbue(input_locale);
  try {
    in >> result;
  } catch (...) {
    // The facet reports a mismatch by exception when the stream asks for it;
    // a text that does not match is simply not a time.
    return pt::ptime(boost::date_time::not_a_date_time);
  }
  if (in.fail()) {
    return pt::ptime(boost::date_time::not_a_date_time);
  }
  return result;
}

namespace {

// Zero-padded decimal digits of value, right-aligned in [first, first + width).
void PutDigits(char* first, int width, int64_t value) {
  for (char* p = first + width; p != first;) {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

// Every loop of the device list carries a time: it is put together digit by digit,
// which costs a fraction of a stream with a "%Y-%m-%d %H:%M:%S.%f" facet and writes
// the same text, the facet's words for the special values included.
std::string PTimeToString(const pt::ptime& t) {
  if (t.is_not_a_date_time()) {
    return "not-a-date-time";
  }
  if (t.is_pos_infinity()) {
    return "+infinity";
  }
  if (t.is_neg_infinity()) {
    return "-infinity";
  }
  const boost::gregorian::date::ymd_type ymd = t.date().year_month_day();
  const pt::time_duration time = t.time_of_day();
  const int fraction_digits = pt::time_duration::num_fractional_digits();
  char text[40] = "0000-00-00 00:00:00.";
  PutDigits(text, 4, ymd.year);
  PutDigits(text + 5, 2, ymd.month);
  PutDigits(text + 8, 2, ymd.day);
  PutDigits(text + 11, 2, time.hours());
  PutDigits(text + 14, 2, time.minutes());
  PutDigits(text + 17, 2, time.seconds());
  PutDigits(text + 20, fraction_digits, time.fractional_seconds());
  return std::string(text, static_cast<std::size_t>(20 + fraction_digits));
}

}  // namespace util
