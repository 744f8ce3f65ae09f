#pragma once

// One simulated temperature-controller device: its identity, its control loops with
// a small thermal model each, its error memory and its table of process-data
// objects. It knows nothing about time or the bus: the simulator steps it and hands
// it requests; faults (silence, lateness, corruption, floods) are the simulator's.

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "simulator/DeviceWire.h"

namespace devsim {

struct DeviceConfig {
  uint8_t address = 1;  // 0..126; 127 is the box's own node
  wire::Identity identity;
  uint8_t loops = 4;          // 0..4
  double error_every_s = 0;   // > 0: raise an error at random, on average this often
  double cycle_on_s = 0;      // both > 0: online this long, then silent for cycle_off_s, repeatedly
  double cycle_off_s = 0;
};

// "addr=5,loops=2,vendor=5,type=1,version=1.4,errors=90,cycle=60/45"
bool ParseDeviceSpec(const std::string& spec, DeviceConfig* out, std::string* error);

// What a frame is, so that corruption can be aimed at some kinds only.
enum FrameKind : uint8_t {
  KIND_ALIVE = 1,
  KIND_QUICKINFO = 2,
  KIND_ERRORS = 4,
  KIND_OBJECTS = 8,  // process-data objects and every other answer
  KIND_ALL = 15,
};

struct Reply {
  wire::Header header;
  wire::Payload payload;
  FrameKind kind = KIND_OBJECTS;
};

// Objects readable (and some writable) with process-data requests (id type 4).
// Device objects ignore the control-loop field; loop objects use it, and a loop the
// device lacks answers with an empty payload. A write is a request with a payload of
// exactly the object's size; the answer carries the value after the request, so a
// refused write answers the unchanged value. Unknown objects answer empty.
namespace object {
constexpr uint16_t kSerialNumber = 0x0010;   // device, u32, read
constexpr uint16_t kBoardTemp = 0x0011;      // device, u16 whole degrees, read
constexpr uint16_t kLatestError = 0x0012;    // device, u16, read
constexpr uint16_t kErrorCount = 0x0013;     // device, u8 entries in memory, read
constexpr uint16_t kSetpoint = 0x0020;       // loop, s16 tenths, read/write 0..1000 (kept in half degrees)
constexpr uint16_t kRTemp = 0x0021;          // loop, s16 tenths, read
constexpr uint16_t kDTemp = 0x0022;          // loop, s16 tenths, read (empty on loops without it)
constexpr uint16_t kHeatOutput = 0x0023;     // loop, u8 0..127, read
constexpr uint16_t kOpMode = 0x0024;         // loop, u8 0..3, read/write; 0 = off, else controlled
constexpr uint16_t kCoolOutput = 0x0025;     // loop, u8 0..127 (DV), read
constexpr uint16_t kCoolValve = 0x0026;      // loop, u8 0/1 (SV), read
const char* Help();
}  // namespace object

class SimDevice {
 public:
  static constexpr double kAmbient = 20.0;
  static constexpr size_t kErrorMemory = 64;

  struct Loop {
    bool has_dtemp = false;  // second sensor (heater plate)
    bool has_dv = false;     // proportional cooling valve
    double temp = kAmbient;
    double plate = kAmbient;
    double noise = 0;        // measurement noise of the current step
    double load = 0;         // extra heat loss, degrees per second
    double setpoint = 40;    // degrees, a multiple of 0.5
    double integral = 0;
    uint8_t hg = 0, dv = 0;
    bool sv = false;
    uint8_t mode = 1;
    bool sensor_fault = false;
  };

  struct ErrorEntry {
    uint16_t text_id;
    uint8_t address;
    wire::ErrorStamp when;
  };

  explicit SimDevice(const DeviceConfig& config);

  uint8_t Address() const { return config_.address; }
  const DeviceConfig& Config() const { return config_; }
  size_t LoopCount() const { return loops_.size(); }
  Loop& LoopAt(size_t i) { return loops_.at(i); }
  const Loop& LoopAt(size_t i) const { return loops_.at(i); }

  // Answers a request addressed to this device; false when it gets no answer.
  bool Answer(const wire::Header& request, const wire::Payload& payload, Reply* out);

  Reply Alive() const;
  Reply QuickInfoOf(uint8_t loop) const;
  wire::QuickInfo QuickInfoData(uint8_t loop) const;

  // Advances the thermal model and the controllers by dt seconds.
  void Step(double dt, std::mt19937& rng);

  void RaiseError(uint16_t text_id, uint8_t address, const wire::ErrorStamp& when);
  bool ErrorFlag() const { return error_flag_; }
  uint16_t LatestErrorIndex() const { return latest_index_; }
  const std::deque<ErrorEntry>& Errors() const { return errors_; }
  uint16_t BoardTemperature() const;

  bool SetSetpoint(size_t loop, double degrees);

 private:
  bool ReadObject(uint16_t id, uint8_t loop, wire::Payload* out) const;
  void WriteObject(uint16_t id, uint8_t loop, const wire::Payload& in);

  DeviceConfig config_;
  std::vector<Loop> loops_;
  std::deque<ErrorEntry> errors_;  // newest first
  uint16_t latest_index_ = 0;      // counts every error raised, wraps
  bool error_flag_ = false;        // the error LED
};

}  // namespace devsim
