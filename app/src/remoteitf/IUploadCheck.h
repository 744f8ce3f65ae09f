#pragma once

#include <vector>

#include "remoteitf/CallParameter.h"

namespace remoteitf {

// A resource whose Add stores a request body judges the body's size before and
// while it arrives, so a body it would refuse is stopped before it fills a disk.
// Called on the web server's worker thread of the request, like Add.
class IUploadCheck {
 public:
  virtual ~IUploadCheck() = default;

  // Throws what Add would throw for a body of size bytes with these parameters.
  virtual void CheckUploadSize(const std::vector<CallParameter>& params, unsigned long long size) = 0;
};

}  // namespace remoteitf
