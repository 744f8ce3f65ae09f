/*
 * Turns dotted IPv4 text into 32-bit numbers and uses bit masks to decide whether a static
 * address, netmask and gateway fit together. The address is tested against the special ranges and
 * then against the edges of its own subnet, and the gateway goes through the same two helpers. The
 * first problem found ends the check, so the returned text names one reason.
 */
#include "platform/allwinner/Ipv4Config.h"

#include <arpa/inet.h>

#include <cstdint>

namespace platform {
namespace allwinner {

namespace {

// Host byte order, so that masks and ranges read as numbers.
bool Parse(const std::string& text, uint32_t& address) {
  struct in_addr parsed;
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    return false;
  }
  address = ntohl(parsed.s_addr);
  return true;
}

bool IsContiguousMask(uint32_t mask) {
  const uint32_t host_bits = ~mask;
  return (host_bits & (host_bits + 1)) == 0;
}

bool InRange(uint32_t address, uint32_t network, uint32_t prefix_mask) { return (address & prefix_mask) == network; }

// What makes address unusable as a unicast address of a host; nullptr when nothing does.
const char* SpecialAddress(uint32_t address) {
  if (address == 0xFFFFFFFFu) return "the broadcast address";
  if (InRange(address, 0xE0000000u, 0xF0000000u)) return "a multicast address";
  if (InRange(address, 0x7F000000u, 0xFF000000u)) return "a loopback address";
  return nullptr;
}

// The network and broadcast addresses of the subnet; /31 and /32 have neither (RFC 3021).
const char* SubnetEdge(uint32_t address, uint32_t subnet, uint32_t mask) {
  if (mask == 0xFFFFFFFEu || mask == 0xFFFFFFFFu) return nullptr;
  if (address == subnet) return "the network address of its subnet";
  if (address == (subnet | ~mask)) return "the broadcast address of its subnet";
  return nullptr;
}

}  // namespace

bool IsIpv4Address(const std::string& text) {
  uint32_t ignored;
  return Parse(text, ignored);
}

bool IsUnspecifiedAddress(const std::string& text) {
  uint32_t address;
  return Parse(text, address) && address == 0;
}

std::string StaticConfigProblem(const std::string& ip, const std::string& mask, const std::string& gateway) {
  uint32_t address = 0;
  uint32_t netmask = 0;
  if (!Parse(ip, address) || !Parse(mask, netmask)) {
    return "address or netmask is not an IPv4 address";
  }
  if (!IsContiguousMask(netmask)) {
    return "netmask " + mask + " is not contiguous";
  }
  const uint32_t subnet = address & netmask;
  if (address == 0) {
    return "address " + ip + " is the unspecified address";
  }
  if (const char* why = SpecialAddress(address)) {
    return "address " + ip + " is " + why;
  }
  if (const char* why = SubnetEdge(address, subnet, netmask)) {
    return "address " + ip + " is " + why;
  }
  uint32_t router = 0;
  if (Parse(gateway, router) && router != 0) {
    if (const char* why = SpecialAddress(router)) {
      return "gateway " + gateway + " is " + why;
    }
    if ((router & netmask) == subnet) {
      if (const char* why = SubnetEdge(router, subnet, netmask)) {
        return "gateway " + gateway + " is " + why;
      }
    }
  }
  return std::string();
}

}  // namespace allwinner
}  // namespace platform
