#pragma once
// The text of a settings_changed event made through the API: the node and the fields
// the request set ("eth0: address=10.0.0.5, netmask=255.255.255.0").

#include <string>
#include <vector>

#include "remoteitf/CallParameter.h"

namespace domain {

std::string DescribeSettingsChange(const std::string& node, const std::vector<remoteitf::CallParameter>& params);

}  // namespace domain
