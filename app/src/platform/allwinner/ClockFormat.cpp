// GCC 12 reports a false maybe-uninitialized inside std::function when
// std::regex is built with sanitizers; the regex code is kept in this file so
// that the warning is silenced for nothing else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/allwinner/ClockFormat.h"

#include <regex>

namespace platform {
namespace allwinner {

bool IsValidDate(const std::string& date) {
  static const std::regex pattern("^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[1-2][0-9]|3[0-1])$", std::regex::ECMAScript);
  return std::regex_match(date, pattern);
}

bool IsValidTime(const std::string& time) {
  static const std::regex pattern("(?:[01]\\d|2[0123]):(?:[012345]\\d):(?:[012345]\\d)", std::regex::ECMAScript);
  return std::regex_match(time, pattern);
}

}  // namespace allwinner
}  // namespace platform

#pragma GCC diagnostic pop
