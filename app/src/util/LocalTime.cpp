#include "util/LocalTime.h"

namespace util {

std::string LocalTimeText(std::time_t seconds) {
  struct tm local {};
  char text[32];
  if (localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return "";
  }
  return text;
}

}  // namespace util
