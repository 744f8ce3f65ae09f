// GCC 12 reports a false maybe-uninitialized inside std::function when
// std::regex is built with sanitizers; the regex code is kept in this file so
// that the warning is silenced for nothing else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/allwinner/ClockFormat.h"

#include <regex>
#include <string>

namespace platform {
namespace allwinner {

bool IsValidDate(const std::string& date) {
  static const std::regex pattern("^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[1-2][0-9]|3[0-1])$", std::regex::ECMAScript);
  if (!std::regex_match(date, pattern)) {
    return false;
  }
  // `date` would refuse a day the month does not have; refused here, no command runs
  // and nothing of the request is applied.
  const int year = std::stoi(date.substr(0, 4));
  const int month = std::stoi(date.substr(5, 2));
  const int day = std::stoi(date.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool IsValidTime(const std::string& time) {
  static const std::regex pattern("(?:[01]\\d|2[0123]):(?:[012345]\\d):(?:[012345]\\d)", std::regex::ECMAScript);
  return std::regex_match(time, pattern);
}

}  // namespace allwinner
}  // namespace platform

#pragma GCC diagnostic pop
