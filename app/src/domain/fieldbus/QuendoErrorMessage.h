#pragma once
// An entry of a device's error memory, or the request for one.

#include <array>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace domain {

// Payload (little-endian): bytes 0..1 latest error index; bytes 2..4 a 24-bit time
// stamp (minute bits 0..5, hour 6..10, day 11..15, month 16..19, second/5 20..23);
// byte 5 error address; bytes 6..7 text id. The identifier field is the error
// message id, the id type ERROR.
class QuendoErrorMessage : public QuendoFieldBusMessage {
 public:
  explicit QuendoErrorMessage(const QuendoFieldBusMessage& message);
  // An error-list request: id type ERROR, control loop 1 when loop_flag is set and 0
  // otherwise, identifier error_msg_id, REQUEST, to device_id, empty payload.
  QuendoErrorMessage(unsigned char device_id, unsigned short error_msg_id, bool loop_flag);

  unsigned short GetLatestErrorIndex() const;
  unsigned short GetErrorMsgID() const;
  bool HasData() const;  // exactly 8 payload bytes
  unsigned short GetTextID() const;
  unsigned char GetErrorAddr() const;

  // Local time of the error; not-a-date-time unless the payload has 8 bytes.
  // The payload has no year: the year is the one that dates the error nearest to now,
  // among the years in which the day exists (29 February). A month outside 1..12 or a
  // day no month of that number ever has raises the date library's range error.
  boost::posix_time::ptime GetErrorTimestamp() const;
  boost::posix_time::ptime GetErrorTimestamp(const boost::posix_time::ptime& now) const;

 private:
  // Zero-filled copy of up to 8 payload bytes.
  std::array<uint8_t, 8> overlay_;
};

}  // namespace domain
