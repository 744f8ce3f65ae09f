#pragma once
// Frames as the simulated devices send them, for the benchmark programs that
// feed a server directly (in process, or onto the emulated bus).

#include <linux/can.h>

#include <cstdint>
#include <cstring>

#include "platform/can/ICanBusIO.h"
#include "simulator/DeviceWire.h"

namespace bench {

namespace wire = devsim::wire;

inline struct can_frame ToKernelFrame(const platform::ICanBusIO::CanMessageRaw& raw) {
  struct can_frame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.can_id = raw.identifier;  // carries the extended-frame flag
  frame.can_dlc = raw.length;
  std::memcpy(frame.data, raw.data, raw.length);
  return frame;
}

// Addresses in the simulator's order for --many: 1..126, then 0.
inline uint8_t AddressOf(unsigned index) { return static_cast<uint8_t>(index < 126 ? index + 1 : 0); }

inline struct can_frame AliveFrame(uint8_t address, unsigned loops) {
  return ToKernelFrame(
      wire::MakeFrame(wire::AliveHeader(address), wire::EncodeAlive(wire::Identity{}, static_cast<uint8_t>(loops),
                                                                    false, 25)));
}

// every_value: also the two outputs the ingest floods leave out, so that a metrics
// scrape writes every line it can.
inline struct can_frame QuickInfoFrame(uint8_t address, unsigned loop, int16_t rtemp, bool every_value = false) {
  wire::Header h;
  h.id_type = wire::kProcessData;
  h.loop = static_cast<uint8_t>(loop);
  h.object = wire::kQuickInfoObject;
  h.device = address;
  wire::QuickInfo q;
  q.rtemp = rtemp;
  q.rtemp_exist = true;
  q.dtemp = 150;
  q.dtemp_exist = true;
  if (every_value) {
    q.sv_out = true;
    q.sv_exist = true;
    q.dv_out = 64;
    q.dv_exist = true;
  }
  q.hg_out = 40;
  q.hg_exist = true;
  q.op_mode = 1;
  q.setpoint = 44;
  return ToKernelFrame(wire::MakeFrame(h, wire::EncodeQuickInfo(q)));
}

}  // namespace bench
