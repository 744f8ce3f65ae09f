#include "util/BoxCounters.h"

#include <chrono>
#include <cstring>

namespace util {

namespace {

const char* const kMethodNames[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "other"};

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

BoxCounters::BoxCounters() : start_time_seconds_(NowSeconds()) {}

BoxCounters::Method BoxCounters::MethodOf(const char* method) {
  if (method != nullptr) {
    for (int i = 0; i < kOtherMethod; ++i) {
      if (std::strcmp(method, kMethodNames[i]) == 0) {
        return static_cast<Method>(i);
      }
    }
  }
  return kOtherMethod;
}

const char* BoxCounters::MethodName(Method method) {
  return method >= 0 && method < kMethodCount ? kMethodNames[method] : kMethodNames[kOtherMethod];
}

void BoxCounters::CountRequest(const char* method, int status) {
  Count(requests_[MethodOf(method)][StatusIndex(status)]);
}

BoxCounters& Counters() {
  // Built on first use and never destroyed: threads that count late during exit
  // (workers, the restart loop) never find it gone.
  static BoxCounters* const counters = new BoxCounters();
  return *counters;
}

}  // namespace util
