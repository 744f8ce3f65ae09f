#pragma once
// The user a request logged in as, as the REST handler passes it to the operations.

#include <string>
#include <vector>

#include "remoteitf/CallParameter.h"

namespace remoteitf {

// The LOGIN_USER parameter's name; "" without login.
std::string LoginUserOf(const std::vector<CallParameter>& params);

}  // namespace remoteitf
