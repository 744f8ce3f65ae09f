/*
 * Collects what NextSegment yields until it comes back empty: "/api//x/" gives "api" and "x", "/"
 * gives nothing.
 */
#include "restapi/RequestPath.h"

namespace restapi {

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  for (std::string_view segment = NextSegment(path, pos); !segment.empty(); segment = NextSegment(path, pos)) {
    segments.emplace_back(segment);
  }
  return segments;
}

}  // namespace restapi
