#pragma once
// Static IPv4 settings of the box that are written into its network configuration:
// values that would leave the box unreachable are refused before anything is written.

#include <string>

namespace platform {
namespace allwinner {

// Dotted IPv4 text as inet_pton reads it.
bool IsIpv4Address(const std::string& text);

// "0.0.0.0", which as a gateway means that there is none.
bool IsUnspecifiedAddress(const std::string& text);

// Why the box cannot work with address ip and netmask mask (both dotted IPv4 text)
// and the gateway (checked only when it is a dotted address other than 0.0.0.0);
// empty when it can. Refused: a mask that is not contiguous; as the address the
// unspecified, limited broadcast, multicast and loopback addresses and the network
// and broadcast addresses of its subnet (masks up to /30); as the gateway the
// limited broadcast, multicast and loopback addresses and the network and broadcast
// addresses of the box's subnet. A gateway outside the subnet is allowed: the field
// bus changes address and gateway in two separate requests.
std::string StaticConfigProblem(const std::string& ip, const std::string& mask, const std::string& gateway);

}  // namespace allwinner
}  // namespace platform
