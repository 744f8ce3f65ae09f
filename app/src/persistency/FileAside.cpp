/*
 * Renames a file to a time-stamped name beside it, probing for a free name first because rename
 * would silently replace an existing target.
 */
#include "persistency/FileAside.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace persistency {

namespace {

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, length);
}

bool Exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so even a dangling symbolic link counts as a taken name.
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

std::string MoveAside(const std::string& path, const std::string& label) {
  const std::string base = path + "." + label + "-" + UtcStamp();
  // The stamp has one-second resolution, so two moves within a second need the suffix.
  std::string target = base;
  // Only the main thread sets files aside, at start-up; nothing else creates these names.
  for (int n = 2; Exists(target); ++n) {
    target = base + "-" + std::to_string(n);
  }
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot rename " + path + " to " + target);
  }
  return target;
}

}  // namespace persistency
