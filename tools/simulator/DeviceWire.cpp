/*
 * Packs and unpacks the 29-bit identifier and builds the payloads a simulated device sends. An
 * outgoing message pairs a Header with a Payload from one of the encoders, and MakeFrame joins
 * them into a raw CAN frame; UnpackId and PayloadOf take a received frame apart. The functions
 * keep no state, and out-of-range fields are masked or clamped so that they cannot spill into
 * their neighbours.
 */
#include "simulator/DeviceWire.h"

#include <algorithm>
#include <cmath>

namespace devsim {
namespace wire {

namespace {
// The fields adjoin without gaps: device in bits 0..6, request 7, object 8..21, loop 22..23, id
// type 24..28.
constexpr uint32_t kDeviceMask = 0x7F;
constexpr uint32_t kRequestBit = 1u << 7;
constexpr unsigned kObjectShift = 8;
constexpr uint32_t kObjectMask = 0x3FFF;
constexpr unsigned kLoopShift = 22;
constexpr uint32_t kLoopMask = 0x3;
constexpr unsigned kIdTypeShift = 24;
constexpr uint32_t kIdTypeMask = 0x1F;
constexpr uint32_t kIdentifierBits = 0x1FFFFFFF;

// An 11-bit two's-complement temperature in the low bits of a 16-bit word.
uint16_t Temp11(int16_t tenths) { return static_cast<uint16_t>(tenths) & 0x7FF; }
uint16_t Bit(bool on, unsigned pos) { return on ? static_cast<uint16_t>(1u << pos) : 0; }
}  // namespace

// Id type 4, loop 1, object 0x3FF0 and a request to device 5 give 0x047FF085.
uint32_t PackId(const Header& h) {
  return (static_cast<uint32_t>(h.id_type) & kIdTypeMask) << kIdTypeShift |
         (static_cast<uint32_t>(h.loop) & kLoopMask) << kLoopShift |
         (static_cast<uint32_t>(h.object) & kObjectMask) << kObjectShift |
         (h.request ? kRequestBit : 0) | (static_cast<uint32_t>(h.device) & kDeviceMask);
}

Header UnpackId(uint32_t can_id) {
  const uint32_t w = can_id & kIdentifierBits;
  Header h;
  // The shift binds tighter than the mask, so each field is moved down first and then cut to its
  // width.
  h.id_type = static_cast<uint8_t>(w >> kIdTypeShift & kIdTypeMask);
  h.loop = static_cast<uint8_t>(w >> kLoopShift & kLoopMask);
  h.object = static_cast<uint16_t>(w >> kObjectShift & kObjectMask);
  h.request = (w & kRequestBit) != 0;
  h.device = static_cast<uint8_t>(w & kDeviceMask);
  return h;
}

platform::ICanBusIO::CanMessageRaw MakeFrame(const Header& h, const Payload& p) {
  platform::ICanBusIO::CanMessageRaw raw;
  raw.identifier = PackId(h) | kExtendedFrameFlag;
  // The limit keeps the copy inside the eight data bytes.
  raw.length = std::min<uint8_t>(p.len, 8);
  std::copy_n(p.bytes.begin(), raw.length, raw.data);
  return raw;
}

Payload PayloadOf(const platform::ICanBusIO::CanMessageRaw& raw) {
  Payload p;
  p.len = std::min<uint8_t>(raw.length, 8);
  std::copy_n(raw.data, p.len, p.bytes.begin());
  return p;
}

Header AliveHeader(uint8_t device) {
  Header h;
  h.id_type = kNotification;
  h.device = device;
  return h;
}

Payload EncodeAlive(const Identity& id, uint8_t loops, bool error_flag, uint16_t board_temperature) {
  Payload p;
  p.Push(id.vendor);
  p.Push(id.type);
  p.Push(id.major);
  p.Push(id.minor);
  // Loop counts above 4 are sent as 4; four loops with the error flag give 0x0C.
  p.Push(static_cast<uint8_t>((std::min<uint8_t>(loops, 4) & 0x7) | (error_flag ? 0x08 : 0)));
  p.Push(0);
  p.PushU16(board_temperature);
  return p;
}

Payload EncodeQuickInfo(const QuickInfo& q) {
  // A temperature of 215 (21.5 degrees) with only the exist flag gives 0x08D7, sent as D7 08. A
  // temperature of -5 fills the low bits with 0x7FB.
  const uint16_t r = Temp11(q.rtemp) | Bit(q.rtemp_exist, 11) | Bit(q.rtemp_err, 12) | Bit(q.rtemp_info, 13) |
                     Bit(q.reg_err, 14) | Bit(q.reg_info, 15);
  const uint16_t d = Temp11(q.dtemp) | Bit(q.dtemp_exist, 11) | Bit(q.dtemp_err, 12) | Bit(q.dtemp_info, 13) |
                     Bit(q.sv_out, 14) | Bit(q.sv_exist, 15);
  const uint8_t flags = static_cast<uint8_t>(Bit(q.dv_err, 0) | Bit(q.dv_info, 1) | Bit(q.hg_err, 2) |
                                             Bit(q.hg_info, 3) | Bit(q.sv_err, 4) | Bit(q.sv_info, 5) |
                                             (q.op_mode & 0x3) << 6);
  Payload p;
  p.PushU16(r);
  p.PushU16(d);
  // The top bit says whether the output exists, which leaves seven bits for its value.
  p.Push(static_cast<uint8_t>((q.dv_out & 0x7F) | (q.dv_exist ? 0x80 : 0)));
  p.Push(static_cast<uint8_t>((q.hg_out & 0x7F) | (q.hg_exist ? 0x80 : 0)));
  p.Push(flags);
  p.Push(q.setpoint);
  return p;
}

// Rounds to the nearest tenth, 21.46 becoming 215. The limits come before the cast because
// converting a double that does not fit the integer type is undefined.
int16_t ClampTenths(double degrees) {
  const double t = std::round(degrees * 10.0);
  if (!(t > -1024.0)) return -1024;  // also NaN
  if (t > 1023.0) return 1023;
  return static_cast<int16_t>(t);
}

uint8_t HalfDegrees(double degrees) {
  const double h = std::round(degrees * 2.0);
  // Negated so that NaN, which fails any comparison, ends up as 0 too.
  if (!(h > 0.0)) return 0;
  if (h > 255.0) return 255;
  return static_cast<uint8_t>(h);
}

Payload EncodeErrorEntry(uint16_t latest_index, const ErrorStamp& when, uint8_t address, uint16_t text_id) {
  // 24 bits over bytes 2..4: minute 0..5, hour 6..10, day 11..15, month 16..19, second/5 20..23.
  const uint32_t stamp = (when.minute & 0x3Fu) | (when.hour & 0x1Fu) << 6 | (when.day & 0x1Fu) << 11 |
                         (when.month & 0xFu) << 16 | ((when.second / 5u) & 0xFu) << 20;
  Payload p;
  p.PushU16(latest_index);
  // Low byte first: 1 July 08:30:25 packs to 0x570A1E and is sent as 1E 0A 57. Seconds 25 to 29
  // all travel as 5.
  p.Push(static_cast<uint8_t>(stamp & 0xFF));
  p.Push(static_cast<uint8_t>(stamp >> 8 & 0xFF));
  p.Push(static_cast<uint8_t>(stamp >> 16 & 0xFF));
  p.Push(address);
  p.PushU16(text_id);
  return p;
}

// The length tells the two answers apart: 2 bytes here, 8 for an entry.
Payload EncodeErrorEnd(uint16_t latest_index) {
  Payload p;
  p.PushU16(latest_index);
  return p;
}

}  // namespace wire
}  // namespace devsim
