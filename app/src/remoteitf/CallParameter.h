#pragma once

#include <boost/any.hpp>
#include <cstdint>
#include <vector>

namespace remoteitf {

// One input or output argument of a resource operation.
struct CallParameter {
  enum Type : int32_t {
    NONE = 0,
    HTTP_HEADERS = 2,        // std::shared_ptr<boost::property_tree::ptree>
    REQUEST_PARAMETERS = 3,  // std::shared_ptr<boost::property_tree::ptree>, flat key/value
    PROPERTY_TREE = 4,       // std::shared_ptr<boost::property_tree::ptree>, the result
    FILE_PATH = 5,           // std::string, absolute path
    JSON_TEXT = 6,           // std::string, the result already rendered (JsonWriter), sent as it is
    DOCUMENT = 7,            // remoteitf::Document, a download of another content type (CSV)
    LOGIN_USER = 8,          // std::string, the user the request logged in as (only with login on)
  };

  int32_t type = NONE;
  boost::any data;
};

using CallParameters = std::vector<CallParameter>;

}  // namespace remoteitf
