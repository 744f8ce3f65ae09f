/*
 * Turns alive flags and error-list responses into requests for the device's error memory. Nothing
 * loops or waits here: a set flag requests entry 0, and each response either requests one further
 * entry or lets the walk end, so the position travels in the message id and not in the object.
 * Entries go into the caller's ErrorList, and those it did not hold yet are announced through
 * Events().
 */
#include "domain/devices/ErrorMemoryWalk.h"

#include <log4cpp/Category.hh>
#include <utility>

#include "domain/events/EventSink.h"
#include "domain/fieldbus/QuendoErrorMessage.h"
#include "util/Log.h"

namespace domain {

namespace {

// The device's error memory holds the entries 0 (newest) to 63.
constexpr unsigned short kLastErrorMessageId = 63;

}  // namespace

ErrorMemoryWalk::ErrorMemoryWalk(log4cpp::Category& log, IQuendoFieldBus::Ptr field_bus, unsigned char address,
                                 std::string device_id)
    : log_(log), field_bus_(std::move(field_bus)), address_(address), device_id_(std::move(device_id)) {}

void ErrorMemoryWalk::HandleAliveFlag(bool has_error, ErrorList& list) {
  if (adopt_error_flag_) {
    // Used up by the first alive message even when its flag is clear, so a later flag cannot
    // restore the state this way.
    adopt_error_flag_ = false;
    if (has_error) {
      // Set directly because the entry may already have been loaded from the file; StoreNewError
      // then returns false and leaves the error state alone.
      list.SetErrorState();
    }
  }
  if (has_error) {
    TriggerReadErrorList(0);
    OSTREL_DEBUG(log_, "OnFieldBusMsgReceiveCB: Device " << device_id_ << ": Alive message has error flag set");
  }
}

void ErrorMemoryWalk::OnResponse(const QuendoFieldBusMessage& message, ErrorList& list) {
  OSTREL_DEBUG(log_, "OnFieldBusMsgReceiveCB: Device " << device_id_ << ": Received error list response");
  const QuendoErrorMessage error(message);
  const unsigned short message_id = error.GetErrorMsgID();
  const unsigned short latest = error.GetLatestErrorIndex();
  const bool has_data = error.HasData();
  OSTREL_DEBUG(log_, "OnFieldBusMsgReceiveCB: Device " << device_id_ << ": Received error message " << message_id
                                                        << ", latest error is " << latest
                                                        << ", response contains data:" << (has_data ? "1" : "0"));
  ErrorList::ErrorData entry;
  entry.text_id = error.GetTextID();
  entry.timestamp = error.GetErrorTimestamp();  // a date the calendar rejects throws here
  entry.address = error.GetErrorAddr();
  if (!has_data) {
    return;  // the walk ends at the first entry the device does not have
  }
  if (message_id == 0) {
    const bool is_new = list.StoreNewError(entry);
    if (is_new) Events().ErrorStored(device_id_, entry.text_id);
    // The index starts at -1, which no unsigned short equals, so the first entry 0 with data goes
    // on to entry 1 even if already stored. Later, a known entry 0 with latest still 5 stops here,
    // while 6 after 5 walks on.
    if (is_new || static_cast<int32_t>(latest) != last_latest_error_index_) {
      TriggerReadErrorList(1);
      last_latest_error_index_ = latest;
    }
    return;
  }
  if (list.StoreNewError(entry)) Events().ErrorStored(device_id_, entry.text_id);
  // Known entries do not stop the walk here: 62 still asks for 63, and 63 asks for nothing.
  if (message_id < kLastErrorMessageId) {
    TriggerReadErrorList(static_cast<unsigned short>(message_id + 1));
  }
}

void ErrorMemoryWalk::Acknowledge() {
  // Error object 0 of control loop 1 acknowledges the device's error indication.
  field_bus_->AsyncSend(QuendoErrorMessage(address_, 0, true));
}

void ErrorMemoryWalk::TriggerReadErrorList(unsigned short message_id) {
  OSTREL_DEBUG(log_, "TriggerReadErrorList: Requested message id is " << message_id);
  field_bus_->AsyncSend(QuendoErrorMessage(address_, message_id, false));
}

}  // namespace domain
