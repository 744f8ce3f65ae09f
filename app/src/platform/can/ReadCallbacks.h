#pragma once

#include <mutex>
#include <vector>

#include "platform/can/ICanBusIO.h"

namespace log4cpp {
class Category;
}

namespace platform {
namespace canio {

class FrameDelivery;

// A port's read callbacks, in registration order.
//
// Threads: registering and clearing may come from any thread; the read handler
// delivers a read's frames under the same mutex (FrameDelivery), so a callback
// is never dropped while it runs. A callback must therefore not register or
// clear callbacks of its own port.
class ReadCallbacks {
 public:
  // Appends; logs and returns false when that fails (out of memory).
  bool Add(log4cpp::Category& log, ICanBusIO::ReadCallback callback);
  // Drops every callback; logs and returns false when that fails.
  bool Clear(log4cpp::Category& log);

 private:
  friend class FrameDelivery;
  std::mutex mutex_;
  std::vector<ICanBusIO::ReadCallback> callbacks_;  // mutex_
};

}  // namespace canio
}  // namespace platform
