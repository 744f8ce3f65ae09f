#pragma once
// Text forms of CAN frames as can-utils writes them, for the emulated-bus tools.

#include <linux/can.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/can/ICanBusIO.h"

namespace emucan {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// cansend syntax: <id>#<data>. Three hex digits make a standard identifier,
// eight an extended one (the extended flag is added unless the value carries
// the error-frame flag, so "20000040#..." is an error frame). Data: up to 8
// bytes as hex pairs, optionally separated by '.'. Remote frames are not
// supported. Returns false with a reason on bad input.
inline bool ParseFrame(const std::string& text, platform::ICanBusIO::CanMessageRaw* frame, std::string* reason) {
  const auto hash = text.find('#');
  if (hash != 3 && hash != 8) {
    *reason = "the identifier must have 3 (standard) or 8 (extended) hex digits before '#'";
    return false;
  }
  uint32_t id = 0;
  for (std::size_t i = 0; i < hash; ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) {
      *reason = "the identifier is not hexadecimal";
      return false;
    }
    id = (id << 4) | static_cast<uint32_t>(v);
  }
  if (hash == 3) {
    if (id > CAN_SFF_MASK) {
      *reason = "a standard identifier is at most 7FF";
      return false;
    }
  } else if ((id & CAN_ERR_FLAG) == 0) {
    id |= CAN_EFF_FLAG;
  }
  platform::ICanBusIO::CanMessageRaw result;
  result.identifier = id;
  std::size_t i = hash + 1;
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      continue;
    }
    if (text[i] == 'R' || text[i] == 'r') {
      *reason = "remote frames are not supported";
      return false;
    }
    if (i + 1 >= text.size() || HexValue(text[i]) < 0 || HexValue(text[i + 1]) < 0) {
      *reason = "the data must be pairs of hex digits";
      return false;
    }
    if (result.length == CAN_MAX_DLEN) {
      *reason = "a frame has at most 8 data bytes";
      return false;
    }
    result.data[result.length++] = static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    i += 2;
  }
  *frame = result;
  return true;
}

// "  <bus>  047FF085   [2]  01 02" (candump's default layout) or, for log
// style, "<bus> 047FF085#0102" (candump -L without the time stamp, so the line
// is cansend input again). Received identifiers are 29-bit.
inline std::string FormatFrame(const std::string& bus, const platform::ICanBusIO::CanMessageRaw& frame,
                               bool log_style) {
  char buffer[96];
  std::string line;
  if (log_style) {
    std::snprintf(buffer, sizeof(buffer), "%s %08X#", bus.c_str(), static_cast<unsigned>(frame.identifier));
    line = buffer;
    for (unsigned i = 0; i < frame.length && i < CAN_MAX_DLEN; ++i) {
      std::snprintf(buffer, sizeof(buffer), "%02X", frame.data[i]);
      line += buffer;
    }
  } else {
    std::snprintf(buffer, sizeof(buffer), "  %s  %08X   [%u] ", bus.c_str(), static_cast<unsigned>(frame.identifier),
                  static_cast<unsigned>(frame.length));
    line = buffer;
    for (unsigned i = 0; i < frame.length && i < CAN_MAX_DLEN; ++i) {
      std::snprintf(buffer, sizeof(buffer), " %02X", frame.data[i]);
      line += buffer;
    }
  }
  return line;
}

}  // namespace emucan
