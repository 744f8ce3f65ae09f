#include "platform/can/ReadCallbacks.h"

#include <log4cpp/Category.hh>

#include <exception>
#include <utility>

#include "util/Log.h"

namespace platform {
namespace canio {

namespace {

// Runs change under mutex; false, and a log line "Failed to <what>...", when
// it throws (no memory for one more callback, a mutex that cannot be locked).
template <typename Change>
bool ChangeOrLog(log4cpp::Category& log, std::mutex& mutex, const char* what, Change change) {
  try {
    std::lock_guard<std::mutex> lock(mutex);
    change();
  } catch (const std::exception& e) {
    OSTREL_LOG(log, log4cpp::Priority::ERROR, "Failed to " << what << "! " << e.what());
    return false;
  } catch (...) {
    OSTREL_LOG(log, log4cpp::Priority::ERROR, "Failed to " << what << " due to unknown error!");
    return false;
  }
  return true;
}

}  // namespace

bool ReadCallbacks::Add(log4cpp::Category& log, ICanBusIO::ReadCallback callback) {
  return ChangeOrLog(log, mutex_, "register AsyncRead callback",
                     [this, &callback] { callbacks_.push_back(std::move(callback)); });
}

bool ReadCallbacks::Clear(log4cpp::Category& log) {
  return ChangeOrLog(log, mutex_, "clear registered callbacks", [this] { callbacks_.clear(); });
}

}  // namespace canio
}  // namespace platform
