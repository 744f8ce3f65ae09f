#pragma once
// String and time helpers shared by the libraries. All functions are reentrant.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace util {

// Removes every leading and trailing c in place; returns str (null stays null).
std::string* StripString(std::string* str, char c);

// value in lower-case hex, zero-filled to width, never cut; negatives as 32-bit two's complement.
std::string ToHexString(int value, int width);

// Appends the pieces of text between delimiters to out; a trailing empty piece is dropped.
template <typename Container,
          typename = std::enable_if_t<std::is_same<typename Container::value_type, std::string>::value>>
Container& SplitString(const std::string& text, char delimiter, Container& out) {
  std::string::size_type start = 0;
  for (;;) {
    auto pos = text.find(delimiter, start);
    if (pos == std::string::npos) {
      break;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  if (start < text.size()) {
    out.push_back(text.substr(start));
  }
  return out;
}

// Seconds between t and 1970-01-01 00:00:00, taken literally (no time-zone
// conversion), truncated toward zero. Special values give 0.
int64_t PTimeToTimeT(const boost::posix_time::ptime& t);

// Parses "%Y-%m-%d %H:%M:%S"; anything else gives not-a-date-time.
boost::posix_time::ptime StringToPTime(const std::string& s);

// Formats "%Y-%m-%d %H:%M:%S.%f" (six fractional digits).
std::string PTimeToString(const boost::posix_time::ptime& t);

// Room for FormatPTime's text ("2016-12-31 23:59:55.123456", nine digits of a
// nanosecond build included).
constexpr std::size_t kPTimeTextSize = 40;
// t as "%Y-%m-%d %H:%M:%S", followed by ".%f" when with_fraction, written into out; a
// special value as the facet's word ("not-a-date-time", "+infinity", "-infinity").
// Returns the text, which lives in out.
std::string_view FormatPTime(const boost::posix_time::ptime& t, bool with_fraction, char (&out)[kPTimeTextSize]);

// The local time now, to the microsecond: what microsec_clock::local_time() gives,
// for callers that stamp every received frame.
boost::posix_time::ptime LocalTimeNow();

}  // namespace util
