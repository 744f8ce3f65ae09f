/*
 * Writes one scrape in the Prometheus text format. WriteMetrics first copies what it needs of the
 * devices into a Snapshot, then writes the box's own counters and, if the device manager still
 * exists, the device and loop families. The writers go through the copies once per family, because
 * the samples of a family have to stand together. The sources are held weakly: when one is gone,
 * its families are left out and the rest is still written.
 */
#include "domain/export/Metrics.h"

#include <array>
#include <string_view>
#include <vector>

#include "domain/devices/Device.h"
#include "domain/devices/DeviceList.h"
#include "domain/devices/DeviceManager.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "platform/can/ICanBusIO.h"
#include "util/PrometheusText.h"

namespace domain {

namespace {

using util::PrometheusText;
using Type = util::PrometheusText::Type;

// What one scrape reads of a device, taken before anything is written: every
// family is one group in the exposition, so the devices are walked once and the
// copies many times. The label sets live in one string of the scrape (labels_at
// and labels_size point into it), so that no series needs a string of its own.
struct LoopSnapshot {
  std::size_t labels_at = 0;  // device="5",loop="0"
  std::size_t labels_size = 0;
  QuendoQuickInfoMessage::QuickInfo record;
  boost::posix_time::ptime stamp;
};
struct DeviceSnapshot {
  std::size_t labels_at = 0;  // device="5"
  std::size_t labels_size = 0;
  Device::State state = Device::DISCONNECTED;
  int err_state = 0;
  std::size_t errors = 0;
};
// Positions are stored instead of views because label_text may move to other memory while it
// grows.
struct Snapshot {
  std::string label_text;
  std::vector<DeviceSnapshot> devices;
  std::vector<LoopSnapshot> loops;

  // The view is valid only as long as label_text does not change, so call this after TakeSnapshot
  // has finished. For a first device 5, the device labels are at 0 with size 10, and those of its
  // loop 0 at 10 with size 19.
  std::string_view Labels(std::size_t at, std::size_t size) const {
    return std::string_view(label_text.data() + at, size);
  }
};

constexpr unsigned kErrorFlagCount = 6;
// The order is tied to the bits of ErrorFlags: name i belongs to bit i. A new flag needs a change
// in both places and in the count.
const char* const kErrorFlagNames[kErrorFlagCount] = {"RTemp_Err", "DTemp_Err", "Reg_Err", "DV_Err", "HG_Err", "SV_Err"};

// Packs the flags into one number so that callers can test for any fault with a single comparison.
// RTempErr together with RegErr gives 1 + 4 = 5, which WriteLoops turns back into "RTemp_Err" and
// "Reg_Err".
unsigned ErrorFlags(const QuendoQuickInfoMessage::QuickInfo& q) {
  return (q.RTempErr() ? 1u : 0u) | (q.DTempErr() ? 2u : 0u) | (q.RegErr() ? 4u : 0u) | (q.DVErr() ? 8u : 0u) |
         (q.HGErr() ? 16u : 0u) | (q.SVErr() ? 32u : 0u);
}

void Counter(PrometheusText& text, const char* name, const char* help, const util::BoxCounters::Counter& counter) {
  text.Family(name, Type::kCounter, help);
  // Relaxed is enough as each counter stands by itself; two counters of the same scrape may
  // therefore be from slightly different moments.
  text.Sample({}, static_cast<int64_t>(counter.load(std::memory_order_relaxed)));
}

void WriteBox(PrometheusText& text, const MetricsSources& sources, const util::BoxCounters& counters) {
  std::string version;
  PrometheusText::AddLabel(version, "version", sources.version);
  text.Family("ostrel_build_info", Type::kGauge, "Build of the server; the value is always 1.");
  text.Sample(version, 1);
  text.Family("ostrel_process_start_time_seconds", Type::kGauge, "Start of the server process, seconds since 1970.");
  // SampleFixed takes an integer and its number of decimals. A start at 1700000000.25 seconds is
  // passed as 1700000000250 with 3 decimals, so the milliseconds are kept and anything finer is
  // cut off.
  text.SampleFixed({}, {}, {},
                   static_cast<int64_t>(counters.StartTimeSeconds() * 1000.0), 3);
  Counter(text, "ostrel_application_restarts_total", "Runs of the application after the first in this process.",
          counters.application_restarts);

  // Without a bus service the family is missing altogether, which a reader can tell from a healthy
  // 0.
  if (const auto bus = sources.bus.lock()) {
    // A port that lost its bus may still take frames to send (into a queue that no
    // controller empties), so the service's last operation alone would say all is well.
    const auto port = sources.port.lock();
    // When the port is already gone, the status of the service decides alone.
    const bool failed = bus->GetStatus() != 0 || (port && port->IsBusLost());
    text.Family("ostrel_can_bus_failed", Type::kGauge, "1 when the bus service's last operation failed, else 0.");
    text.Sample({}, failed ? 1 : 0);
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
  text.Family("ostrel_graphite_backlog_lines", Type::kGauge,
              "Lines the history still has to send the Graphite server after an outage.");
  text.Sample({}, static_cast<int64_t>(counters.graphite_backlog_lines.load(std::memory_order_relaxed)));

  text.Family("ostrel_rest_requests_total", Type::kCounter, "REST requests answered, by method and status code.");
  for (int m = 0; m < util::BoxCounters::kMethodCount; ++m) {
    const auto method = static_cast<util::BoxCounters::Method>(m);
    std::string labels;
    PrometheusText::AddLabel(labels, "method", util::BoxCounters::MethodName(method));
    for (int status = util::BoxCounters::kFirstStatus;
         status < util::BoxCounters::kFirstStatus + util::BoxCounters::kStatusCount; ++status) {
      const uint64_t count = counters.Requests(method, status);
      // Combinations that never occurred are skipped, otherwise each scrape would carry a line for
      // every method and status code. A series therefore first appears with its first request, not
      // with 0.
      if (count != 0) {
        const std::string code = std::to_string(status);
        text.Sample(labels, "code", code.c_str(), static_cast<int64_t>(count));
      }
    }
  }
}

void WriteDevices(PrometheusText& text, const Snapshot& snapshot) {
  int64_t by_state[3] = {0, 0, 0};
  for (const DeviceSnapshot& device : snapshot.devices) {
    // The state is used as an index, which relies on the three states having the values 0 to 2; a
    // value outside the range from NEW to DISCONNECTED is left out of the sums.
    if (device.state >= Device::NEW && device.state <= Device::DISCONNECTED) ++by_state[device.state];
  }
  text.Family("ostrel_devices", Type::kGauge, "Devices known to the box, by state.");
  // States without devices are written as 0, so the three series do not come and go.
  for (const Device::State state : {Device::NEW, Device::CONNECTED, Device::DISCONNECTED}) {
    text.Sample({}, "state", Device::StateToString(state), by_state[state]);
  }
  text.Family("ostrel_device_connected", Type::kGauge, "1 while the device's alive messages arrive, else 0.");
  for (const DeviceSnapshot& device : snapshot.devices) {
    // A device in the state NEW counts as connected too; only DISCONNECTED gives 0.
    text.Sample(snapshot.Labels(device.labels_at, device.labels_size), device.state == Device::DISCONNECTED ? 0 : 1);
  }
  text.Family("ostrel_device_errors", Type::kGauge, "Entries in the device's stored error list.");
  for (const DeviceSnapshot& device : snapshot.devices) {
    text.Sample(snapshot.Labels(device.labels_at, device.labels_size), static_cast<int64_t>(device.errors));
  }
  text.Family("ostrel_device_error_state", Type::kGauge, "1 when the device reported an error not yet reset.");
  for (const DeviceSnapshot& device : snapshot.devices) {
    text.Sample(snapshot.Labels(device.labels_at, device.labels_size), device.err_state);
  }
}

void WriteLoops(PrometheusText& text, const Snapshot& snapshot, const boost::posix_time::ptime& now) {
  const std::vector<LoopSnapshot>& loops = snapshot.loops;
  // The temperatures are the records' own tenths of a degree (what the quick
  // info's float getters round from), the set-point its half degrees.
  text.Family("ostrel_loop_temperature_celsius", Type::kGauge,
              "Temperatures of a control loop: RTemp (control sensor), DTemp (second sensor).");
  for (const LoopSnapshot& loop : loops) {
    const QuendoQuickInfoMessage::QuickInfo& q = loop.record;
    const std::string_view labels = snapshot.Labels(loop.labels_at, loop.labels_size);
    // A sensor the loop does not have gets no sample, since a 0 would read as a real temperature.
    if (q.RTempExist()) text.SampleFixed(labels, "sensor", "RTemp", q.RTempTenths(), 1);
    if (q.DTempExist()) text.SampleFixed(labels, "sensor", "DTemp", q.DTempTenths(), 1);
  }
  text.Family("ostrel_loop_setpoint_celsius", Type::kGauge, "Set-point temperature of a control loop.");
  for (const LoopSnapshot& loop : loops) {
    // Five times the half degrees gives tenths: 43 halves are 215 tenths, written as 21.5. Staying
    // with integers avoids rounding.
    text.SampleFixed(snapshot.Labels(loop.labels_at, loop.labels_size), {}, {}, 5 * loop.record.SollTempHalves(), 1);
  }
  text.Family("ostrel_loop_output", Type::kGauge,
              "Outputs of a control loop: SV (0 or 100), DV and HG (level 0 to 127).");
  for (const LoopSnapshot& loop : loops) {
    const QuendoQuickInfoMessage::QuickInfo& q = loop.record;
    const std::string_view labels = snapshot.Labels(loop.labels_at, loop.labels_size);
    // The switched output is written as 0 or 100, while the two below keep their own levels; the
    // three are not on one scale.
    if (q.SVExist()) text.Sample(labels, "output", "SV", q.SVOut() ? 100 : 0);
    if (q.DVExist()) text.Sample(labels, "output", "DV", q.DVOut());
    if (q.HGExist()) text.Sample(labels, "output", "HG", q.HGOut());
  }
  // One line per loop says whether any error flag is set; which ones are set is
  // told only for those, since nearly all of them are clear nearly always.
  text.Family("ostrel_loop_faulted", Type::kGauge, "1 when any error flag of the control loop is set, else 0.");
  for (const LoopSnapshot& loop : loops) {
    text.Sample(snapshot.Labels(loop.labels_at, loop.labels_size), ErrorFlags(loop.record) != 0 ? 1 : 0);
  }
  text.Family("ostrel_loop_fault", Type::kGauge, "Error flags of a control loop that are set (value 1).");
  for (const LoopSnapshot& loop : loops) {
    const unsigned flags = ErrorFlags(loop.record);
    // The test of flags in the condition ends the loop at once for a loop without faults. Such a
    // loop has no series in this family, so a flag that clears makes its series disappear instead
    // of falling to 0.
    for (unsigned i = 0; flags != 0 && i < kErrorFlagCount; ++i) {
      if ((flags & (1u << i)) != 0) {
        text.Sample(snapshot.Labels(loop.labels_at, loop.labels_size), "flag", kErrorFlagNames[i], 1);
      }
    }
  }
  text.Family("ostrel_loop_quick_info_age_seconds", Type::kGauge,
              "Time since the control loop's last quick info arrived.");
  for (const LoopSnapshot& loop : loops) {
    // Subtracting a special time would not give a usable number of milliseconds, so the loop is
    // left out of this family only.
    if (loop.stamp.is_special()) continue;  // none arrived yet
    // An age of 2500 milliseconds is written as 2.500.
    text.SampleFixed(snapshot.Labels(loop.labels_at, loop.labels_size), {}, {},
                     (now - loop.stamp).total_milliseconds(), 3);
  }
}

void TakeSnapshot(DeviceManager& manager, Snapshot& snapshot) {
  const std::vector<Device::Ptr> all = manager.GetDeviceList()->GetDevices();
  snapshot.devices.reserve(all.size());
  snapshot.loops.reserve(all.size() * std::tuple_size<Device::LoopQuickInfos>::value);
  // device="123",loop="0" at most, for the usual bus addresses.
  snapshot.label_text.reserve(all.size() * 64);
  std::string device_labels;
  // Reused for all devices. Only the first count entries belong to the current device; those
  // behind them may be left from an earlier one.
  Device::LoopQuickInfos loops;
  for (const Device::Ptr& device : all) {
    DeviceSnapshot& d = snapshot.devices.emplace_back();
    device_labels.clear();
    PrometheusText::AddLabel(device_labels, "device", device->GetID());
    // The position has to be taken before the labels are appended, as it is the length of the text
    // so far.
    d.labels_at = snapshot.label_text.size();
    d.labels_size = device_labels.size();
    snapshot.label_text += device_labels;
    const Device::Info info = device->GetInfo();
    d.state = info.state;
    d.err_state = info.err_state;
    d.errors = device->GetErrorList()->Count();
    const std::size_t count = device->GetLoopQuickInfos(loops);
    for (std::size_t i = 0; i < count; ++i) {
      static_assert(std::tuple_size<Device::LoopQuickInfos>::value <= 10, "loop numbers of one digit");
      char loop_label[] = ",loop=\"0\"";
      // sizeof includes the terminator, so the array has 10 characters and index 7 is the digit
      // between the quotes: loop 3 gives ,loop="3". A loop number above 9 would not fit this one
      // character.
      loop_label[sizeof loop_label - 3] = static_cast<char>('0' + loops[i].loop);
      LoopSnapshot& loop = snapshot.loops.emplace_back();
      loop.labels_at = snapshot.label_text.size();
      // The device labels are repeated in front of the loop label so that each loop's full label
      // set is one continuous piece. The terminator is left out by the - 1.
      snapshot.label_text.append(device_labels).append(loop_label, sizeof loop_label - 1);
      loop.labels_size = snapshot.label_text.size() - loop.labels_at;
      loop.record = loops[i].record;
      loop.stamp = loops[i].stamp;
    }
  }
}

}  // namespace

// Keeps the manager alive through its own pointer until the text is complete. The space reserved
// follows the snapshot: 10 devices with 20 loops in all give 8192 + 3000 + 12000 = 23192 bytes.
void WriteMetrics(const MetricsSources& sources, const util::BoxCounters& counters,
                  const boost::posix_time::ptime& now, util::PrometheusText& text) {
  Snapshot snapshot;
  const auto manager = sources.devices.lock();
  if (manager) {
    TakeSnapshot(*manager, snapshot);
  }
  // About 70 bytes per sample: no growing while a usual scrape is written.
  text.Reserve(8192 + snapshot.devices.size() * 300 + snapshot.loops.size() * 600);
  WriteBox(text, sources, counters);
  // Without a manager the device and loop families are absent, whereas a manager with no devices
  // still yields ostrel_devices with zeros.
  if (manager) {
    WriteDevices(text, snapshot);
    WriteLoops(text, snapshot, now);
  }
}

}  // namespace domain
