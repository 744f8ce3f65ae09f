/*
 * Takes the first LOGIN_USER entry in order; one whose data is not a std::string throws
 * boost::bad_any_cast.
 */
#include "remoteitf/LoginUser.h"

#include <string>

namespace remoteitf {

std::string LoginUserOf(const std::vector<CallParameter>& params) {
  for (const auto& param : params) {
    if (param.type == CallParameter::LOGIN_USER) {
      return boost::any_cast<const std::string&>(param.data);
    }
  }
  return "";
}

}  // namespace remoteitf
