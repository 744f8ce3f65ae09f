#pragma once
// An operation's answer as the API sends it: a result tree rendered by the handler's
// writer, or the text a resource rendered itself. Whichever it is must be JSON.

#include <boost/any.hpp>
#include <string>

#include "FuzzSupport.h"
#include "remoteitf/CallParameter.h"
#include "restapi/Responses.h"

namespace fuzz {

// Whether out held a JSON answer; when it did, that it is valid JSON.
inline bool RequireValidAnswer(const remoteitf::CallParameter& out) {
  if (out.type == remoteitf::CallParameter::PROPERTY_TREE) {
    RequireValidJson(restapi::PTreeToJSON(*boost::any_cast<PTreePtr>(out.data)));
    return true;
  }
  if (out.type == remoteitf::CallParameter::JSON_TEXT) {
    RequireValidJson(boost::any_cast<std::string>(out.data));
    return true;
  }
  return false;
}

}  // namespace fuzz
