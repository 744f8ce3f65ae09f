#include "util/Util.h"

#include <sys/time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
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
void PutDigits(char* first, int width, uint32_t value) {
  for (char* p = first + width; p != first;) {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The two digits of value (0..99) at out, from a table: a time has eight pairs.
void PutPair(char* out, uint32_t value) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::memcpy(out, kPairs + 2 * value, 2);
}

std::string_view Word(std::string_view word, char (&out)[kPTimeTextSize]) {
  std::memcpy(out, word.data(), word.size());
  return std::string_view(out, word.size());
}

}  // namespace

// Every loop of the device list and every entry of an error list carries a time:
// it is put together from digit pairs, in 32-bit arithmetic on the time of day's
// ticks, which costs a small fraction of a stream with a "%Y-%m-%d %H:%M:%S.%f"
// facet (and a third of Boost's hours(), minutes(), seconds(), each a 64-bit
// division) and writes the same text, the facet's words for the special values
// included.
std::string_view FormatPTime(const pt::ptime& t, bool with_fraction, char (&out)[kPTimeTextSize]) {
  if (t.is_not_a_date_time()) {
    return Word("not-a-date-time", out);
  }
  if (t.is_pos_infinity()) {
    return Word("+infinity", out);
  }
  if (t.is_neg_infinity()) {
    return Word("-infinity", out);
  }
  // The day and the time of day from one count of ticks: t.date() converts its day
  // number to a date and back, year_month_day() once more (a third of the whole).
  static const pt::ptime kEpoch(boost::gregorian::date(1400, 1, 1));  // Boost's first day
  static const uint32_t kEpochDay = kEpoch.date().day_number();
  const int64_t per_second = pt::time_duration::ticks_per_second();
  const int64_t per_day = per_second * 86400;
  const int64_t since = (t - kEpoch).ticks();
  const boost::gregorian::date::ymd_type ymd =
      boost::gregorian::gregorian_calendar::from_day_number(kEpochDay + static_cast<uint32_t>(since / per_day));
  const int64_t ticks = since % per_day;  // 0 to one day, exclusive
  const auto second_of_day = static_cast<uint32_t>(ticks / per_second);
  const uint32_t year = ymd.year;
  PutPair(out, year / 100);
  PutPair(out + 2, year % 100);
  out[4] = '-';
  PutPair(out + 5, ymd.month);
  out[7] = '-';
  PutPair(out + 8, ymd.day);
  out[10] = ' ';
  PutPair(out + 11, second_of_day / 3600);
  out[13] = ':';
  PutPair(out + 14, second_of_day / 60 % 60);
  out[16] = ':';
  PutPair(out + 17, second_of_day % 60);
  if (!with_fraction) {
    return std::string_view(out, 19);
  }
  out[19] = '.';
  const int fraction_digits = pt::time_duration::num_fractional_digits();
  const auto fraction = static_cast<uint32_t>(ticks % per_second);
  if (fraction_digits == 6) {
    PutPair(out + 20, fraction / 10000);
    PutPair(out + 22, fraction / 100 % 100);
    PutPair(out + 24, fraction % 100);
  } else {
    PutDigits(out + 20, fraction_digits, fraction);
  }
  return std::string_view(out, static_cast<std::size_t>(20 + fraction_digits));
}

std::string PTimeToString(const pt::ptime& t) {
  char text[kPTimeTextSize];
  return std::string(FormatPTime(t, true, text));
}

}  // namespace util
