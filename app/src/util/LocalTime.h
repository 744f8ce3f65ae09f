#pragma once
// Seconds since 1970 as every time of the API reads: "YYYY-MM-DD HH:MM:SS" in the box's
// local time (the operators' clock; the box has no other notion of a time zone).

#include <ctime>
#include <string>

namespace util {

// "" when the C library cannot break the time down (a value beyond its range).
std::string LocalTimeText(std::time_t seconds);

}  // namespace util
