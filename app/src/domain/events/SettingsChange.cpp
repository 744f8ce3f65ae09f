/*
 * Joins the request's fields as name=value after the node, using each field's own text only, so
 * values nested below a field do not show.
 */
#include "domain/events/SettingsChange.h"

#include <boost/property_tree/ptree.hpp>

#include "remoteitf/Resource.h"

namespace domain {

std::string DescribeSettingsChange(const std::string& node, const std::vector<remoteitf::CallParameter>& params) {
  std::string text = node + ":";
  const remoteitf::IResource::PTreePtr fields = remoteitf::FindRequestParameters(params);
  bool first = true;
  if (fields) {
    for (const auto& field : *fields) {
      text += first ? " " : ", ";
      first = false;
      text += field.first + "=" + field.second.data();
    }
  }
  // Still true without a parameter tree and with an empty one.
  if (first) {
    text += " (no fields)";
  }
  return text;
}

}  // namespace domain
