/*
 * Writes the state of the box, its devices and their control loops as Prometheus text.
 * WriteMetrics first copies what it needs from each device into snapshots, then hands these to the
 * writers, which go through them once per metric family. The device manager and the bus are held
 * by weak references, so either may be gone; its families are then left out and the rest is still
 * written. The counters come straight from the shared BoxCounters object.
 */
#include "domain/Metrics.h"

#include <cmath>
#include <vector>

#include "domain/Device.h"
#include "domain/DeviceList.h"
#include "domain/DeviceManager.h"
#include "domain/IQuendoFieldBus.h"
#include "util/PrometheusText.h"

namespace domain {

namespace {

using util::PrometheusText;
using Type = util::PrometheusText::Type;

// What one scrape reads of a device, taken before anything is written: every
// family is one group in the exposition, so the devices are walked once and the
// copies many times.
struct LoopSnapshot {
  std::string labels;  // device="5",loop="0"
  QuendoQuickInfoMessage quick_info;
  boost::posix_time::ptime stamp;
};
struct DeviceSnapshot {
  std::string labels;  // device="5"
  Device::Info info;
  std::size_t errors = 0;
};

constexpr unsigned kErrorFlagCount = 6;
// Entry i names bit i of the value built by ErrorFlags, so the names, the count and the bits there
// must change together.
const char* const kErrorFlagNames[kErrorFlagCount] = {"RTemp_Err", "DTemp_Err", "Reg_Err", "DV_Err", "HG_Err", "SV_Err"};

// Packs the six flags into one number, bit 0 first. A loop with DTemp and HG errors gives 2 + 16 =
// 18.
unsigned ErrorFlags(const QuendoQuickInfoMessage& q) {
  return (q.GetRTempErr() ? 1u : 0u) | (q.GetDTempErr() ? 2u : 0u) | (q.GetRegErr() ? 4u : 0u) |
         (q.GetQInfo_DVErr() ? 8u : 0u) | (q.GetQInfo_HGErr() ? 16u : 0u) | (q.GetQInfo_SVErr() ? 32u : 0u);
}

// Turns a temperature into whole tenths for SampleFixed with one decimal: 21.5 becomes 215, and
// 21.26 becomes 212.6 and rounds to 213. Halves round away from zero.
int64_t Tenths(float value) { return static_cast<int64_t>(std::lround(static_cast<double>(value) * 10.0)); }

// Relaxed loads suffice because each counter stands for itself. Counters that belong together may
// therefore be caught a step apart, such as an exchange already counted whose timeout is not.
void Counter(PrometheusText& text, const char* name, const char* help, const util::BoxCounters::Counter& counter) {
  text.Family(name, Type::kCounter, help);
  text.Sample({}, static_cast<int64_t>(counter.load(std::memory_order_relaxed)));
}

void WriteBox(PrometheusText& text, const MetricsSources& sources, const util::BoxCounters& counters) {
  std::string version;
  PrometheusText::AddLabel(version, "version", sources.version);
  text.Family("ostrel_build_info", Type::kGauge, "Build of the server; the value is always 1.");
  text.Sample(version, 1);
  text.Family("ostrel_process_start_time_seconds", Type::kGauge, "Start of the server process, seconds since 1970.");
  // The start time is cut to whole milliseconds and passed with three decimals: 12.5 s becomes
  // 12500.
  text.SampleFixed({}, {}, {},
                   static_cast<int64_t>(counters.StartTimeSeconds() * 1000.0), 3);
  Counter(text, "ostrel_application_restarts_total", "Runs of the application after the first in this process.",
          counters.application_restarts);

  // The lock keeps the bus alive while it is asked. Without a bus the family is missing, which a
  // reader can tell from a 0 for a working one.
  if (const auto bus = sources.bus.lock()) {
    text.Family("ostrel_can_bus_failed", Type::kGauge, "1 when the bus service's last operation failed, else 0.");
    text.Sample({}, bus->GetStatus() == 0 ? 0 : 1);
  }
  Counter(text, "ostrel_can_frames_received_total", "CAN frames received by the bus service.",
          counters.can_frames_received);
  Counter(text, "ostrel_can_frames_sent_total", "CAN frames sent.", counters.can_frames_sent);
  Counter(text, "ostrel_can_frames_refused_total", "CAN frames the port refused to send.",
          counters.can_frames_refused);
  Counter(text, "ostrel_can_frames_malformed_total", "Received CAN error frames and datagrams that are no frame.",
          counters.can_frames_malformed);
  Counter(text, "ostrel_bus_exchanges_total", "Request-answer exchanges with devices.", counters.exchanges);
  Counter(text, "ostrel_bus_exchange_timeouts_total", "Exchanges that ended without an answer.",
          counters.exchange_timeouts);
  Counter(text, "ostrel_graphite_lines_sent_total", "Lines written to the Graphite server.",
          counters.graphite_lines_sent);
  Counter(text, "ostrel_graphite_lines_dropped_total", "Lines lost before they reached the Graphite server.",
          counters.graphite_lines_dropped);
  Counter(text, "ostrel_graphite_connect_failures_total", "Failed connection attempts to the Graphite server.",
          counters.graphite_connect_failures);

  // One sample per pair of method and status code that has occurred. Pairs with a count of 0 are
  // skipped, since nearly all combinations never happen and would only swell each scrape.
  text.Family("ostrel_rest_requests_total", Type::kCounter, "REST requests answered, by method and status code.");
  for (int m = 0; m < util::BoxCounters::kMethodCount; ++m) {
    const auto method = static_cast<util::BoxCounters::Method>(m);
    std::string labels;
    PrometheusText::AddLabel(labels, "method", util::BoxCounters::MethodName(method));
    // The upper bound is exclusive: the last code asked for is kFirstStatus + kStatusCount - 1.
    for (int status = util::BoxCounters::kFirstStatus;
         status < util::BoxCounters::kFirstStatus + util::BoxCounters::kStatusCount; ++status) {
      const uint64_t count = counters.Requests(method, status);
      if (count != 0) {
        const std::string code = std::to_string(status);
        text.Sample(labels, "code", code.c_str(), static_cast<int64_t>(count));
      }
    }
  }
}

void WriteDevices(PrometheusText& text, const std::vector<DeviceSnapshot>& devices) {
  // Indexed directly by the state's enum value, so NEW, CONNECTED and DISCONNECTED must stay
  // within 0 to 2. The range check below keeps another value from writing outside the array; such
  // a device is missing from these sums but appears in the families per device.
  int64_t by_state[3] = {0, 0, 0};
  for (const DeviceSnapshot& device : devices) {
    if (device.info.state >= Device::NEW && device.info.state <= Device::DISCONNECTED) ++by_state[device.info.state];
  }
  text.Family("ostrel_devices", Type::kGauge, "Devices known to the box, by state.");
  // All three states are written even at 0, so a series does not vanish when its last device
  // changes state.
  for (const Device::State state : {Device::NEW, Device::CONNECTED, Device::DISCONNECTED}) {
    text.Sample({}, "state", Device::StateToString(state).c_str(), by_state[state]);
  }
  text.Family("ostrel_device_connected", Type::kGauge, "1 while the device's alive messages arrive, else 0.");
  for (const DeviceSnapshot& device : devices) {
    // Only DISCONNECTED gives 0; a device that is still NEW counts as connected here.
    text.Sample(device.labels, device.info.state == Device::DISCONNECTED ? 0 : 1);
  }
  text.Family("ostrel_device_errors", Type::kGauge, "Entries in the device's stored error list.");
  for (const DeviceSnapshot& device : devices) {
    text.Sample(device.labels, static_cast<int64_t>(device.errors));
  }
  text.Family("ostrel_device_error_state", Type::kGauge, "1 when the device reported an error not yet reset.");
  for (const DeviceSnapshot& device : devices) {
    text.Sample(device.labels, device.info.err_state);
  }
}

// The caller passes one now for all loops, so their ages refer to the same moment. It must come
// from the same clock as the message timestamps, or the ages are shifted.
void WriteLoops(PrometheusText& text, const std::vector<LoopSnapshot>& loops, const boost::posix_time::ptime& now) {
  text.Family("ostrel_loop_temperature_celsius", Type::kGauge,
              "Temperatures of a control loop: RTemp (control sensor), DTemp (second sensor).");
  for (const LoopSnapshot& loop : loops) {
    const QuendoQuickInfoMessage& q = loop.quick_info;
    // A sensor that does not exist gets no sample, because a 0 would look like a measured
    // temperature.
    if (q.GetRTempExist()) {
      text.SampleFixed(loop.labels, "sensor", "RTemp", Tenths(q.GetRTemp()), 1);
    }
    if (q.GetDTempExist()) {
      text.SampleFixed(loop.labels, "sensor", "DTemp", Tenths(q.GetDTemp()), 1);
    }
  }
  text.Family("ostrel_loop_setpoint_celsius", Type::kGauge, "Set-point temperature of a control loop.");
  for (const LoopSnapshot& loop : loops) {
    text.SampleFixed(loop.labels, {}, {},
                     Tenths(loop.quick_info.GetSollTemp()), 1);
  }
  text.Family("ostrel_loop_output", Type::kGauge,
              "Outputs of a control loop: SV (0 or 100), DV and HG (level 0 to 127).");
  for (const LoopSnapshot& loop : loops) {
    const QuendoQuickInfoMessage& q = loop.quick_info;
    // SV is a switch and is shown as 0 or 100, while DV and HG pass on their level unchanged.
    // Outputs the loop does not have are left out.
    if (q.GetSVExist()) text.Sample(loop.labels, "output", "SV", q.GetSVOut() ? 100 : 0);
    if (q.GetDVExist()) text.Sample(loop.labels, "output", "DV", q.GetDVOut());
    if (q.GetHGExist()) text.Sample(loop.labels, "output", "HG", q.GetHGOut());
  }
  // One line per loop says whether any error flag is set; which ones are set is
  // told only for those, since nearly all of them are clear nearly always.
  text.Family("ostrel_loop_faulted", Type::kGauge, "1 when any error flag of the control loop is set, else 0.");
  for (const LoopSnapshot& loop : loops) {
    text.Sample(loop.labels, ErrorFlags(loop.quick_info) != 0 ? 1 : 0);
  }
  text.Family("ostrel_loop_fault", Type::kGauge, "Error flags of a control loop that are set (value 1).");
  for (const LoopSnapshot& loop : loops) {
    const unsigned flags = ErrorFlags(loop.quick_info);
    // Bit i selects name i: flags of 18 write DTemp_Err (bit 1) and HG_Err (bit 4). Without flags
    // the loop ends at once and writes nothing.
    for (unsigned i = 0; flags != 0 && i < kErrorFlagCount; ++i) {
      if ((flags & (1u << i)) != 0) text.Sample(loop.labels, "flag", kErrorFlagNames[i], 1);
    }
  }
  text.Family("ostrel_loop_quick_info_age_seconds", Type::kGauge,
              "Time since the control loop's last quick info arrived.");
  for (const LoopSnapshot& loop : loops) {
    if (loop.stamp.is_special()) continue;  // none arrived yet
    // Milliseconds with three decimals, so an age of 1500 ms reads as 1.5 seconds.
    text.SampleFixed(loop.labels, {}, {},
                     (now - loop.stamp).total_milliseconds(), 3);
  }
}

}  // namespace

// Collects first and writes afterwards, so the writers touch copies and no device.
void WriteMetrics(const MetricsSources& sources, const util::BoxCounters& counters,
                  const boost::posix_time::ptime& now, std::string& out) {
  std::vector<DeviceSnapshot> devices;
  std::vector<LoopSnapshot> loops;
  // Held until the function ends, and tested again before the device families are written. Without
  // a manager not even their headers appear.
  const auto manager = sources.devices.lock();
  if (manager) {
    // The shared pointers in this list keep each device alive during the walk, even if it is
    // removed from the box meanwhile.
    const std::vector<Device::Ptr> all = manager->GetDeviceList()->GetDevices();
    devices.reserve(all.size());
    // Four loops per device is only a guess for the reservation; more of them just make the vector
    // grow.
    loops.reserve(all.size() * 4);
    for (const Device::Ptr& device : all) {
      DeviceSnapshot snapshot;
      const std::string id = device->GetID();
      PrometheusText::AddLabel(snapshot.labels, "device", id);
      // Info, error count and loop data are read by separate calls, so a device that changes in
      // between can show a new error count beside an older error state.
      snapshot.info = device->GetInfo();
      snapshot.errors = device->GetErrorList()->Count();
      for (auto& loop : device->GetLoopData()) {
        LoopSnapshot loop_snapshot;
        loop_snapshot.labels = snapshot.labels;
        PrometheusText::AddLabel(loop_snapshot.labels, "loop", std::to_string(loop.first));
        // Must be read before the move below, after which the message's contents can no longer be
        // relied on.
        loop_snapshot.stamp = loop.second.GetTimestamp();
        loop_snapshot.quick_info = std::move(loop.second);
        loops.push_back(std::move(loop_snapshot));
      }
      devices.push_back(std::move(snapshot));
    }
  }

  // About 70 bytes per sample: one allocation for the usual scrape.
  PrometheusText text(out, 8192 + devices.size() * 300 + loops.size() * 600);
  WriteBox(text, sources, counters);
  if (manager) {
    WriteDevices(text, devices);
    WriteLoops(text, loops, now);
  }
}

}  // namespace domain
