#pragma once
// String and time helpers shared by the libraries. All functions are reentrant.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>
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

// The local time now, to the microsecond: what microsec_clock::local_time() gives,
// for callers that stamp every received frame.
boost::posix_time::ptime LocalTimeNow();

}  // namespace util
