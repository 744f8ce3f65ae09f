#pragma once
// Whole numbers as clients write them into form fields and query strings.

#include <boost/optional.hpp>
#include <string>

namespace util {

// The value of decimal digits with blanks or tabs around them; none for anything else:
// no sign (a minus must not wrap around to a huge unsigned value, as a stream read
// into an unsigned type does), no "0x", no fraction, no more than 19 digits.
inline boost::optional<unsigned long long> ParseDecimal(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return boost::none;
  }
  const auto last = text.find_last_not_of(" \t");
  const std::string digits = text.substr(first, last - first + 1);
  if (digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return boost::none;
  }
  return std::stoull(digits);
}

}  // namespace util
