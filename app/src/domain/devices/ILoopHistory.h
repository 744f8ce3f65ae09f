#pragma once
// What a keeper of the loops' history offers the devices, without the devices
// knowing how it is kept: the "history" nodes below a device and below each of its
// control loops, and the last values a loop reported before the box restarted.
//
// Threads: Node runs on web-server workers (the walk of a request); LastKnown on the
// main thread while the stored devices are built during set-up. Implementations
// guard their own state and never wait for a disk in either.

#include <boost/date_time/posix_time/ptime.hpp>
#include <memory>
#include <string>
#include <vector>

#include "domain/fieldbus/QuendoQuickInfoMessage.h"
#include "remoteitf/IResource.h"

namespace domain {

class ILoopHistory {
 public:
  using Ptr = std::shared_ptr<ILoopHistory>;

  // The newest stored values of one loop and when the loop reported them.
  struct LastKnownLoop {
    unsigned loop = 0;
    QuendoQuickInfoMessage::QuickInfo record;
    boost::posix_time::ptime stamp;
  };

  virtual ~ILoopHistory() = default;

  // The "history" node of a device (loop_id empty) or of one of its loops; null when
  // none is kept.
  virtual remoteitf::IResource::Ptr Node(const std::string& device_id, const std::string& loop_id) = 0;
  // The stored loops of a device by loop number, empty when it has none.
  virtual std::vector<LastKnownLoop> LastKnown(const std::string& device_id) = 0;
};

}  // namespace domain
