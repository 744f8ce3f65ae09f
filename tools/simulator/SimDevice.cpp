/*
 * Turns a text spec into a device configuration and then models that device: Step moves the
 * temperatures and controllers on, and Answer builds replies from the same loop state. A write
 * request goes through WriteObject before ReadObject fetches the value to send back. QuickInfoData
 * supplies the temperatures for both the quick info frame and the temperature objects, so the two
 * agree within one step. Errors enter through RaiseError and are read back by age through Answer.
 * Time steps, random numbers and error stamps all come from the caller.
 */
#include "simulator/SimDevice.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace devsim {

namespace {

// The digit check comes first because strtoul itself would accept leading blanks and a sign,
// turning "-1" into a huge number. Overflow shows up in errno, which is why it is cleared before
// the call. On failure *out keeps its old value.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  *out = v;
  return true;
}

// Written as !(v > 0) so that NaN is refused along with zero and negatives; the upper limit also
// keeps out infinity. Exponents are accepted, so "1e3" means 1000 seconds.
bool ParseSeconds(const std::string& text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0) || v > 1e6) return false;
  *out = v;
  return true;
}

// Low byte first: 0x5E 0x01 gives 0x015E = 350. The length is not checked here, so the caller must
// have made sure that two bytes are present.
int16_t ReadS16(const wire::Payload& p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p.bytes[0] | p.bytes[1] << 8));
}

wire::Payload U8(uint8_t v) {
  wire::Payload p;
  p.Push(v);
  return p;
}

wire::Payload U16(uint16_t v) {
  wire::Payload p;
  p.PushU16(v);
  return p;
}

}  // namespace

bool ParseDeviceSpec(const std::string& spec, DeviceConfig* out, std::string* error) {
  // Everything is collected in a local copy, so *out stays untouched unless the whole spec is
  // accepted.
  DeviceConfig c;
  bool have_addr = false;
  std::istringstream items(spec);
  std::string item;
  // An empty spec yields no items and ends at the missing-address error. An empty item between two
  // commas is refused as an unknown key, while a single trailing comma yields no extra item. When
  // a key is repeated, the last value wins.
  while (std::getline(items, item, ',')) {
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    // A key without '=' gets an empty value, which every branch below refuses, so it ends as a bad
    // value.
    const std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    unsigned long n = 0;
    bool ok = true;
    if (key == "addr") {
      ok = ParseUnsigned(val, 127, &n);
      // 127 passes the range check on purpose, so that it gets its own message instead of the
      // general one.
      if (ok && n == 127) {
        *error = "address 127 is the box's own bus address";
        return false;
      }
      c.address = static_cast<uint8_t>(n);
      have_addr = ok;
    } else if (key == "loops") {
      ok = ParseUnsigned(val, 4, &n);
      c.loops = static_cast<uint8_t>(n);
    } else if (key == "vendor") {
      ok = ParseUnsigned(val, 255, &n);
      c.identity.vendor = static_cast<uint8_t>(n);
    } else if (key == "type") {
      ok = ParseUnsigned(val, 255, &n);
      c.identity.type = static_cast<uint8_t>(n);
    } else if (key == "version") {
      const auto dot = val.find('.');
      unsigned long minor = 0;
      // The split is at the first dot: "1.4" gives major 1 and minor 4, while "1.4.2" fails
      // because "4.2" is not all digits.
      ok = dot != std::string::npos && ParseUnsigned(val.substr(0, dot), 255, &n) &&
           ParseUnsigned(val.substr(dot + 1), 255, &minor);
      c.identity.major = static_cast<uint8_t>(n);
      c.identity.minor = static_cast<uint8_t>(minor);
    } else if (key == "errors") {
      ok = ParseSeconds(val, &c.error_every_s);
    } else if (key == "cycle") {
      const auto slash = val.find('/');
      ok = slash != std::string::npos && ParseSeconds(val.substr(0, slash), &c.cycle_on_s) &&
           ParseSeconds(val.substr(slash + 1), &c.cycle_off_s);
    } else {
      *error = "unknown device key '" + key + "'";
      return false;
    }
    if (!ok) {
      *error = "bad value for '" + key + "': '" + val + "'";
      return false;
    }
  }
  if (!have_addr) {
    *error = "device needs addr=0..126";
    return false;
  }
  *out = c;
  return true;
}

// This text restates the rules coded in Answer, ReadObject and WriteObject, so a change to any of
// them needs the matching change here.
const char* object::Help() {
  return "What a device answers (every request to a simulated, online device; other frames are ignored):\n"
         "  id type 0 requests                 no answer (an id-type-0 response is an alive message)\n"
         "  id type 3, loop 0, id N            error memory, newest entry at N = 0: 8 bytes while N holds\n"
         "                                     an entry (at most 64), else the 2-byte latest index only\n"
         "  id type 3, loop 1, id 0            error LED off: clears the error flag; answered without data\n"
         "  other id-type-3 requests           no answer\n"
         "  id type 4, id 16368 (0x3FF0)       quick info of the loop; no answer for a loop it lacks\n"
         "  id type 4, other ids               process-data objects below; an empty request payload\n"
         "                                     reads, a payload of the object's size writes; the answer\n"
         "                                     carries the value after the request (unchanged if refused);\n"
         "                                     unknown objects and missing loops answer an empty payload\n"
         "  id types 1, 2 and 5 to 31          answered with an empty payload\n"
         "Process-data objects (little-endian; device objects ignore the loop field):\n"
         "  0x0010  serial number        u32   device  read     100000 + address\n"
         "  0x0011  board temperature    u16   device  read     whole degrees (also in the alive message)\n"
         "  0x0012  latest error index   u16   device  read\n"
         "  0x0013  stored errors        u8    device  read\n"
         "  0x0020  set point            s16   loop    read/write  tenths of a degree, 0..1000\n"
         "  0x0021  RTemp                s16   loop    read     tenths of a degree\n"
         "  0x0022  DTemp                s16   loop    read     empty on loops 1 and 3 (no second sensor)\n"
         "  0x0023  heating output HG    u8    loop    read     0..127\n"
         "  0x0024  operating mode       u8    loop    read/write  0 = off, 1..3 = controlled\n"
         "  0x0025  cooling output DV    u8    loop    read     0..127 (loops 0 and 2 only)\n"
         "  0x0026  cooling valve SV     u8    loop    read     0/1\n";
}

// The loop count is capped here as well as in the parser, since a configuration can be filled in
// directly. From here on loops_.size() is the count that matters, not config_.loops.
SimDevice::SimDevice(const DeviceConfig& config) : config_(config), loops_(std::min<uint8_t>(config.loops, 4)) {
  for (size_t i = 0; i < loops_.size(); ++i) {
    Loop& l = loops_[i];
    l.has_dtemp = l.has_dv = (i % 2 == 0);
    // Gives 40, 45, 50 and 55 degrees, all multiples of 0.5 as the set point must be.
    l.setpoint = 40.0 + 5.0 * static_cast<double>(i);
    // Devices on one bus do not start in lockstep.
    l.temp = l.plate = kAmbient + 0.3 * static_cast<double>((config.address + i) % 7);
  }
}

// The negated comparison also refuses NaN. An accepted value is rounded to the nearest half
// degree: 36.3 doubles to 72.6, rounds to 73 and is stored as 36.5.
bool SimDevice::SetSetpoint(size_t loop, double degrees) {
  if (loop >= loops_.size() || !(degrees >= 0.0) || degrees > 100.0) return false;
  loops_[loop].setpoint = std::round(degrees * 2.0) / 2.0;
  return true;
}

void SimDevice::Step(double dt, std::mt19937& rng) {
  if (!(dt > 0)) return;
  dt = std::min(dt, 10.0);  // a stalled process must not make the model jump
  std::uniform_real_distribution<double> noise(-0.1, 0.1);
  std::normal_distribution<double> wander(0.0, 0.004);
  for (Loop& l : loops_) {
    // Positive when the loop is too cold, negative when it is too warm.
    const double e = l.setpoint - l.temp;
    if (l.mode == 0 || l.sensor_fault) {
      // Off, or blind: the safe state is no heating and no cooling.
      l.hg = l.dv = 0;
      l.sv = false;
      l.integral = 0;
    } else {
      // PI controller on the heater. The integral only moves while the output is not
      // pinned in the direction the error pushes, so a long heat-up leaves no windup.
      const double u = 25.0 * e + 0.4 * l.integral;
      // With e = 20 the output would be 500 or so, far above 127, so the integral stands still.
      // The upper clamp of 250 lets the integral part contribute at most 100 of the 127 output
      // steps. Holding 40 degrees without extra load costs 0.1 degree per second, which is an
      // output of about 32 and an integral near 79.
      if (!(u >= 127.0 && e > 0) && !(u <= 0.0 && e < 0)) l.integral = std::clamp(l.integral + e * dt, -50.0, 250.0);
      // Computed again rather than taken from u, because the integral may just have moved.
      l.hg = static_cast<uint8_t>(std::clamp(std::lround(25.0 * e + 0.4 * l.integral), 0L, 127L));
      // Cooling with hysteresis: the valve opens 1 degree above the set point.
      if (e < -1.0) l.sv = true;
      // Between 0.2 and 1 degree above the set point neither condition holds and the valve keeps
      // its state, which stops it from chattering.
      if (e > -0.2) l.sv = false;
      // Proportional cooling starts 0.5 degree above the set point: 1.5 degrees above gives 40,
      // and about 3.7 degrees above reaches the limit of 127.
      l.dv = l.has_dv ? static_cast<uint8_t>(std::clamp(std::lround(-(e + 0.5) * 40.0), 0L, 127L)) : 0;
    }
    // A slowly wandering heat load (doors, drafts, product) keeps the controller busy.
    l.load = std::clamp(l.load * (1.0 - dt / 300.0) + wander(rng) * std::sqrt(dt), -0.06, 0.06);
    // All three rates are in degrees per second; full heating output gives 0.4.
    const double heat = 0.4 * l.hg / 127.0;
    const double loss = (l.temp - kAmbient) / 200.0 + l.load;
    // Cooling weakens as the loop gets colder: the factor is 1 at 50 degrees and 0 at 10 or below,
    // so cooling cannot pull the temperature down without end.
    const double cool = ((l.sv ? 0.15 : 0.0) + 0.25 * l.dv / 127.0) * std::max(0.0, (l.temp - 10.0) / 40.0);
    l.temp += (heat - loss - cool) * dt;
    // The plate lags behind a target of up to 30 degrees above the loop temperature at full
    // heating. With dt = 1 it closes a twentieth of the gap.
    l.plate += (l.temp + 30.0 * l.hg / 127.0 - l.plate) * std::min(1.0, dt / 20.0);
    // Kept until the next step, so that repeated reads in between return the same measurement.
    l.noise = noise(rng);
  }
}

// 31 degrees plus up to 3 for each loop, so four loops at full heating give 43. The fraction is
// cut off, not rounded.
uint16_t SimDevice::BoardTemperature() const {
  double t = 31.0;
  for (const Loop& l : loops_) t += 3.0 * l.hg / 127.0;
  return static_cast<uint16_t>(t);
}

// Throws std::out_of_range for a loop the device lacks, so callers that take the loop from a
// request check it first.
wire::QuickInfo SimDevice::QuickInfoData(uint8_t loop) const {
  const Loop& l = loops_.at(loop);
  wire::QuickInfo q;
  q.rtemp = l.sensor_fault ? int16_t{-1024} : wire::ClampTenths(l.temp + l.noise);
  q.rtemp_exist = true;
  q.rtemp_err = l.sensor_fault;
  // The flags compare the true temperature, without the noise, so they do not flicker with it.
  q.rtemp_info = !l.sensor_fault && l.temp > l.setpoint + 5.0;
  q.reg_err = l.sensor_fault;
  q.reg_info = l.mode != 0 && !l.sensor_fault && std::fabs(l.setpoint - l.temp) <= 0.5;
  q.dtemp_exist = l.has_dtemp;
  q.dtemp = l.has_dtemp ? wire::ClampTenths(l.plate + l.noise) : int16_t{0};
  q.sv_exist = true;
  q.sv_out = l.sv;
  q.sv_info = l.sv;
  q.dv_exist = l.has_dv;
  q.dv_out = l.dv;
  q.dv_info = l.dv > 0;
  q.hg_exist = true;
  q.hg_out = l.hg;
  q.hg_info = l.hg >= 127;
  q.hg_err = l.sensor_fault;
  q.op_mode = l.mode & 0x3;
  q.setpoint = wire::HalfDegrees(l.setpoint);
  return q;
}

Reply SimDevice::Alive() const {
  Reply r;
  r.header = wire::AliveHeader(config_.address);
  r.payload = wire::EncodeAlive(config_.identity, static_cast<uint8_t>(loops_.size()), error_flag_,
                                BoardTemperature());
  r.kind = KIND_ALIVE;
  return r;
}

// The header is built from scratch rather than copied from a request, so the same reply can serve
// as an answer or be sent unasked.
Reply SimDevice::QuickInfoOf(uint8_t loop) const {
  Reply r;
  r.header.id_type = wire::kProcessData;
  r.header.loop = loop;
  r.header.object = wire::kQuickInfoObject;
  r.header.device = config_.address;
  r.payload = wire::EncodeQuickInfo(QuickInfoData(loop));
  r.kind = KIND_QUICKINFO;
  return r;
}

// The newest entry sits at the front, so an entry's position is its age; the 65th error pushes out
// the oldest. The index goes on counting when entries drop out, and the flag stays set until a
// request in Answer clears it.
void SimDevice::RaiseError(uint16_t text_id, uint8_t address, const wire::ErrorStamp& when) {
  errors_.push_front(ErrorEntry{text_id, address, when});
  if (errors_.size() > kErrorMemory) errors_.pop_back();
  ++latest_index_;
  error_flag_ = true;
}

// *out is written only when the result is true.
bool SimDevice::Answer(const wire::Header& request, const wire::Payload& payload, Reply* out) {
  if (!request.request || request.device != config_.address) return false;
  Reply r;
  // The answer echoes the request's id fields and changes just the direction, so the requester can
  // match the two.
  r.header = request;
  r.header.request = false;
  switch (request.id_type) {
    case wire::kNotification:
      // An id-type-0 response is an alive message; answering would announce garbage.
      return false;
    case wire::kError:
      if (request.loop == 0) {
        // Error memory, newest entry at message id 0; past the last entry only the
        // latest index comes back, which ends the reader's walk.
        r.kind = KIND_ERRORS;
        // The message id is used directly as the age of the wanted entry, 0 being the newest.
        const size_t n = request.object;
        if (n < errors_.size()) {
          const ErrorEntry& e = errors_[n];
          r.payload = wire::EncodeErrorEntry(latest_index_, e.when, e.address, e.text_id);
        } else {
          r.payload = wire::EncodeErrorEnd(latest_index_);
        }
        break;
      }
      if (request.loop == 1 && request.object == 0) {
        // Error LED off; acknowledged without data, which a reader takes as "nothing new".
        error_flag_ = false;
        r.kind = KIND_ERRORS;
        break;
      }
      return false;
    case wire::kProcessData:
      if (request.object == wire::kQuickInfoObject) {
        if (request.loop >= loops_.size()) return false;
        *out = QuickInfoOf(request.loop);
        return true;
      }
      // A payload marks a write. A refused or read-only write is not reported as such; the
      // requester sees it from the value read next.
      if (payload.len > 0) WriteObject(request.object, request.loop, payload);
      ReadObject(request.object, request.loop, &r.payload);
      break;
    default:
      // Other services are not modelled, but a requester must not wait in vain.
      break;
  }
  *out = r;
  return true;
}

// Expects *out to be empty: the serial number is appended, and cases without a value leave *out as
// it is. False means an unknown object.
bool SimDevice::ReadObject(uint16_t id, uint8_t loop, wire::Payload* out) const {
  switch (id) {
    case object::kSerialNumber: {
      // The 32-bit value goes out low half first: address 5 gives 100005 = 0x000186A5, sent as
      // 0x86A5 and then 0x0001.
      const uint32_t serial = 100000u + config_.address;
      out->PushU16(static_cast<uint16_t>(serial & 0xFFFF));
      out->PushU16(static_cast<uint16_t>(serial >> 16));
      return true;
    }
    case object::kBoardTemp:
      *out = U16(BoardTemperature());
      return true;
    case object::kLatestError:
      *out = U16(latest_index_);
      return true;
    case object::kErrorCount:
      *out = U8(static_cast<uint8_t>(errors_.size()));
      return true;
    default:
      break;
  }
  // The loop objects form one unbroken id range; an object added outside it would be refused here
  // before its case is reached.
  if (id < object::kSetpoint || id > object::kCoolValve) return false;
  if (loop >= loops_.size()) return true;  // known object, missing loop: empty
  const Loop& l = loops_[loop];
  const wire::QuickInfo q = QuickInfoData(loop);
  switch (id) {
    case object::kSetpoint:
      *out = U16(static_cast<uint16_t>(wire::ClampTenths(l.setpoint)));
      break;
    case object::kRTemp:
      *out = U16(static_cast<uint16_t>(q.rtemp));
      break;
    case object::kDTemp:
      if (l.has_dtemp) *out = U16(static_cast<uint16_t>(q.dtemp));
      break;
    case object::kHeatOutput:
      *out = U8(l.hg);
      break;
    case object::kOpMode:
      *out = U8(l.mode);
      break;
    case object::kCoolOutput:
      *out = U8(l.dv);
      break;
    case object::kCoolValve:
      *out = U8(l.sv ? 1 : 0);
      break;
    default:
      break;
  }
  return true;
}

// Anything that does not fit, be it the loop, the id, the length or the value, is dropped
// silently.
void SimDevice::WriteObject(uint16_t id, uint8_t loop, const wire::Payload& in) {
  if (loop >= loops_.size()) return;
  if (id == object::kSetpoint && in.len == 2) {
    // The value arrives in tenths: 363 becomes 36.3 degrees and is stored as 36.5. Negative values
    // are refused by SetSetpoint.
    SetSetpoint(loop, ReadS16(in) / 10.0);
  } else if (id == object::kOpMode && in.len == 1 && in.bytes[0] <= 3) {
    loops_[loop].mode = in.bytes[0];
  }
}

}  // namespace devsim
