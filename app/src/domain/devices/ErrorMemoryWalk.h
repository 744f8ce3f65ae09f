#pragma once
// How the box reads a device's error memory into its error list: entry by entry,
// each response asking for the next, and whether the error flag of an alive message
// still tells the truth.

#include <cstdint>
#include <string>

#include "domain/devices/ErrorList.h"
#include "domain/fieldbus/IQuendoFieldBus.h"
#include "domain/fieldbus/QuendoFieldBusMessage.h"

namespace log4cpp {
class Category;
}

namespace domain {

// A walk starts at entry 0 (the newest) whenever an alive message has the error
// flag set. Only a new entry 0, or a latest-error index other than the last one
// seen, takes it on to entry 1; from there each stored entry asks for the next, up
// to entry 63 or the first entry the device does not have. So a flag that stays set
// costs one exchange per alive message.
//
// Threads: OnAliveFlag and OnResponse run on the event loop, Acknowledge and
// IgnoreStaleFlag on web-server workers. The device's lock guards the adopt flag:
// the device holds it for every call of OnAliveFlag and IgnoreStaleFlag. The
// latest-error index is the event loop's alone. The error list and the bus guard
// themselves; OnAliveFlag calls them under the device's lock, in the device's lock
// order (device lock -> error list | bus).
class ErrorMemoryWalk {
 public:
  // log: the device's category; device_id: its resource id, for the log lines.
  ErrorMemoryWalk(log4cpp::Category& log, IQuendoFieldBus::Ptr field_bus, unsigned char address,
                  std::string device_id);

  // The error flag of an alive message: a set flag in the first alive message after
  // the start restores the list's error state, and a set flag starts a walk. Under
  // the device's lock.
  // Inline: every alive message passes here, and almost none has anything to do.
  void OnAliveFlag(bool has_error, ErrorList& list) {
    if (has_error || adopt_error_flag_) {
      HandleAliveFlag(has_error, list);
    }
  }
  // An error-list response: stores its entry and asks for the next one.
  void OnResponse(const QuendoFieldBusMessage& message, ErrorList& list);
  // Acknowledges the device's error indication (its error LED goes off).
  void Acknowledge();
  // After a reset or clear an alive message still in flight may carry the old flag.
  // Under the device's lock.
  void IgnoreStaleFlag() { adopt_error_flag_ = false; }

 private:
  void HandleAliveFlag(bool has_error, ErrorList& list);
  void TriggerReadErrorList(unsigned short message_id);

  log4cpp::Category& log_;
  const IQuendoFieldBus::Ptr field_bus_;
  const unsigned char address_;
  const std::string device_id_;
  // The error state is not stored, so after a restart the first alive message's
  // error flag (the device's unacknowledged error) restores it; a reset or clear
  // before that message makes the flag stale.
  bool adopt_error_flag_ = true;
  int32_t last_latest_error_index_ = -1;
};

}  // namespace domain
