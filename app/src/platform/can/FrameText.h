#pragma once
// The text of CAN frames in the ports' log lines.

#include <cstdint>
#include <ostream>
#include <string>

namespace platform {
namespace canio {

// Writes a 32-bit value as 8 lower-case hex digits, zero padded, leaving the
// stream's formatting as it was.
struct Hex8 {
  uint32_t value;
};
std::ostream& operator<<(std::ostream& os, Hex8 hex);

// Writes the first length bytes of a frame's payload as decimal numbers, each
// in brackets: "[1][10][255]".
struct PayloadBytes {
  const uint8_t* data;
  unsigned length;
};
std::ostream& operator<<(std::ostream& os, PayloadBytes payload);

// Text form of the error classes set in an error frame's identifier word:
// "CAN_ERR_CRTL | CAN_ERR_BUSOFF | " for 0x044; empty when none is set.
std::string CanErrorText(uint32_t error_id);

}  // namespace canio
}  // namespace platform
