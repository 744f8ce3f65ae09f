#pragma once
// How the REST API rendered a result tree before it wrote JSON itself: Boost's
// compact writer around a wrapper object, cut out again. Kept here only as the
// reference that the API's own writer must match byte for byte, with the one
// correction made since: bytes that are not UTF-8 become \ufffd.

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>

#include "util/Utf8.h"

namespace testsupport {

inline std::string ReferenceJson(const boost::property_tree::ptree& tree) {
  if (tree.empty()) {
    return "[]";
  }
  boost::property_tree::ptree wrapper;
  wrapper.add_child("result", tree);
  std::ostringstream stream;
  boost::property_tree::write_json(stream, wrapper, false);
  std::string text = stream.str();
  static const std::string kOpening = "{\"result\":";
  if (text.compare(0, kOpening.size(), kOpening) == 0) {
    text.erase(0, kOpening.size());
  }
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "}\n") == 0) {
    text.erase(text.size() - 2);
  }
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return util::ReplaceInvalidUtf8(std::move(text), "\\ufffd");
}

}  // namespace testsupport
