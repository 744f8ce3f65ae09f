#pragma once

// The field-bus wire format as a temperature-controller device sees it: the packed
// 29-bit identifier and the payloads a device sends. Written from the device's
// side on purpose, without the server's message classes, so that a fault shared by
// an encoder and a decoder of the same origin cannot hide itself.

#include <array>
#include <cstdint>

#include "platform/can/ICanBusIO.h"

namespace devsim {
namespace wire {

// Id types a device deals with.
constexpr uint8_t kNotification = 0;  // alive message when sent as a response
constexpr uint8_t kBusy = 1;
constexpr uint8_t kError = 3;          // error memory, error LED
constexpr uint8_t kProcessData = 4;    // objects, quick info
constexpr uint8_t kClearText = 7;

constexpr uint16_t kQuickInfoObject = 0x3FF0;
constexpr uint32_t kExtendedFrameFlag = 0x80000000u;

// One identifier word, field by field.
struct Header {
  uint8_t id_type = 0;   // 5 bits on the wire
  uint8_t loop = 0;      // 2 bits
  uint16_t object = 0;   // 14 bits: object number or error message id
  bool request = false;  // wire bit 7 set
  uint8_t device = 0;    // 7 bits: target of a request, sender of a response
};

// Bits 0..28 of the CAN identifier; the CAN flag bits are never part of it.
uint32_t PackId(const Header& h);
// Reads bits 0..28; whatever the CAN layer left in bits 29..31 is ignored.
Header UnpackId(uint32_t can_id);

// A payload of at most 8 bytes, kept inline: frames are built per request and per
// flood tick, so no heap allocation here.
struct Payload {
  uint8_t len = 0;
  std::array<uint8_t, 8> bytes{};

  void Push(uint8_t b) {
    if (len < bytes.size()) bytes[len++] = b;
  }
  void PushU16(uint16_t v) {
    Push(static_cast<uint8_t>(v & 0xFF));
    Push(static_cast<uint8_t>(v >> 8));
  }
};

platform::ICanBusIO::CanMessageRaw MakeFrame(const Header& h, const Payload& p);
Payload PayloadOf(const platform::ICanBusIO::CanMessageRaw& raw);

// Alive message: vendor, type, version, then the status byte (loops in bits 0..2,
// error flag in bit 3), a reserved byte and the device's board temperature in whole
// degrees (unsigned, little-endian).
struct Identity {
  uint8_t vendor = 5;
  uint8_t type = 1;
  uint8_t major = 1;
  uint8_t minor = 0;
};
Header AliveHeader(uint8_t device);
Payload EncodeAlive(const Identity& id, uint8_t loops, bool error_flag, uint16_t board_temperature);

// Live state of one control loop. Temperatures in tenths of a degree; they travel
// as 11-bit two's complement, so they are clamped to -1024..1023.
struct QuickInfo {
  int16_t rtemp = 0;
  bool rtemp_exist = false, rtemp_err = false, rtemp_info = false;
  bool reg_err = false, reg_info = false;
  int16_t dtemp = 0;
  bool dtemp_exist = false, dtemp_err = false, dtemp_info = false;
  bool sv_out = false, sv_exist = false;
  uint8_t dv_out = 0;  // 0..127
  bool dv_exist = false;
  uint8_t hg_out = 0;  // 0..127
  bool hg_exist = false;
  bool dv_err = false, dv_info = false, hg_err = false, hg_info = false, sv_err = false, sv_info = false;
  uint8_t op_mode = 0;      // 0..3
  uint8_t setpoint = 0;     // half degrees, 0..255
};
Payload EncodeQuickInfo(const QuickInfo& q);

int16_t ClampTenths(double degrees);
uint8_t HalfDegrees(double degrees);

// One entry of the error memory. The time has no year and 5-second resolution.
struct ErrorStamp {
  uint8_t month = 1;   // 1..12
  uint8_t day = 1;     // 1..31
  uint8_t hour = 0;    // 0..23
  uint8_t minute = 0;  // 0..59
  uint8_t second = 0;  // 0..59, sent divided by 5
};
// Answer for an error message id that holds an entry: 8 bytes.
Payload EncodeErrorEntry(uint16_t latest_index, const ErrorStamp& when, uint8_t address, uint16_t text_id);
// Answer for an id past the last entry: the latest index only, no entry data.
Payload EncodeErrorEnd(uint16_t latest_index);

}  // namespace wire
}  // namespace devsim
