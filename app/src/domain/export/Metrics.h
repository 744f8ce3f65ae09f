#pragma once
// What the box tells Prometheus: its control loops, its devices, and its own health
// (counters of the process, the bus service's status, the build).

#include <boost/date_time/posix_time/ptime.hpp>
#include <memory>
#include <string>

#include "util/BoxCounters.h"
#include "util/PrometheusText.h"

namespace platform {
class ICanBusIO;
}

namespace domain {

class DeviceManager;
class IQuendoFieldBus;

// The objects of the running application; any may be gone (between runs, or
// while it sets up), and their families are then left out. The bus service counts
// as failed also while its port has lost the bus.
struct MetricsSources {
  std::weak_ptr<DeviceManager> devices;
  std::weak_ptr<IQuendoFieldBus> bus;
  std::weak_ptr<platform::ICanBusIO> port;
  std::string version;
};

// Writes one scrape in the text exposition format 0.0.4 to text. now is the local
// time the quick infos' ages are measured against (their stamps are local time).
//
// Threads: any; reads the devices through their getters (each takes its device's,
// error list's or loop cache's lock briefly, never the bus service's locks), the
// counters without a lock.
void WriteMetrics(const MetricsSources& sources, const util::BoxCounters& counters,
                  const boost::posix_time::ptime& now, util::PrometheusText& text);

}  // namespace domain
