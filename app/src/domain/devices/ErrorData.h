#pragma once
// One entry of a device's error memory as the box keeps it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <tuple>

namespace domain {

// Ordered by time first, so that a sorted list is in time order.
struct ErrorData {
  boost::posix_time::ptime timestamp;  // local time, from the device
  uint32_t address = 0;
  uint16_t text_id = 0;

  bool operator<(const ErrorData& other) const {
    return std::tie(timestamp, address, text_id) < std::tie(other.timestamp, other.address, other.text_id);
  }
  bool operator==(const ErrorData& other) const {
    return timestamp == other.timestamp && address == other.address && text_id == other.text_id;
  }
};

}  // namespace domain
