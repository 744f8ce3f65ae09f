#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace restapi {

// The segments of a request path as the resource walk sees them: empty ones
// (doubled or trailing slashes) are skipped. Access rules judge paths the same way.
std::vector<std::string> SplitPath(const std::string& path);

// The next segment of path from pos on, skipping empty ones; empty at the end.
// Every request's path is walked segment by segment, so no copy of it is made.
inline std::string_view NextSegment(std::string_view path, std::size_t& pos) {
  while (pos < path.size() && path[pos] == '/') {
    ++pos;
  }
  const std::size_t begin = pos;
  while (pos < path.size() && path[pos] != '/') {
    ++pos;
  }
  return path.substr(begin, pos - begin);
}

inline std::size_t CountSegments(std::string_view path) {
  std::size_t count = 0;
  for (std::size_t pos = 0; !NextSegment(path, pos).empty();) {
    ++count;
  }
  return count;
}

}  // namespace restapi
