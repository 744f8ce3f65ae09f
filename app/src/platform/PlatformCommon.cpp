/*
 * Pieces together a device's IPv4 setup from three sources: the live interface list for addresses,
 * the configuration files for the mode and the kernel's routing table for the gateway. Only the
 * interface list decides success; a file that cannot be read later just leaves the mode at
 * "disabled" or the gateway unset. The option store is built on first demand under a mutex, and
 * exit requests go straight to the callback given at construction.
 */
#include "platform/PlatformCommon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/filesystem.hpp>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/ProgramOptions.h"

namespace platform {

namespace {

const char kInterfacesFile[] = "/etc/network/interfaces";
const char kInterfacesDir[] = "/etc/network/interfaces.d/";
const char kRouteTable[] = "/proc/net/route";

// Interface names are compared like the system's request structures do.
constexpr size_t kNameCompareLength = 14;

// Gives an empty string for a null or non-IPv4 address, so an entry without a netmask still
// produces a setting.
std::string Ipv4ToString(const struct sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) {
    return std::string();
  }
  char buffer[INET_ADDRSTRLEN] = {0};
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(address);
  if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof(buffer)) == nullptr) {
    return std::string();
  }
  return buffer;
}

// The routing table holds the gateway as eight hex digits in little-endian
// byte order ("0101A8C0" is 192.168.1.1).
bool RouteGatewayToString(const std::string& field, std::string& gateway) {
  if (field.size() != 8) {
    return false;
  }
  for (char c : field) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  std::string result;
  // The pairs are read from the end: "0101A8C0" gives C0, A8, 01, 01, hence 192.168.1.1. The digit
  // check above keeps std::stoul from throwing.
  for (size_t pos : {6, 4, 2, 0}) {
    if (!result.empty()) {
      result += '.';
    }
    result += std::to_string(std::stoul(field.substr(pos, 2), nullptr, 16));
  }
  gateway = result;
  return true;
}

}  // namespace

PlatformCommon::PlatformCommon(ExitCallback exit_callback) : exit_callback_(std::move(exit_callback)) {}

void PlatformCommon::RequestExit(generic::ExitStatus status) const {
  if (exit_callback_) {
    exit_callback_(status);
  }
}

IProgramOptions::Ptr PlatformCommon::GetProgramOptions() {
  std::lock_guard<std::mutex> lock(options_mutex_);
  if (!program_options_) {
    program_options_ = ProgramOptions::Create();
  }
  return program_options_;
}

bool PlatformCommon::GetEthernetSettings(std::string device, std::map<std::string, std::string>& settings) {
  struct ifaddrs* addresses = nullptr;
  if (getifaddrs(&addresses) != 0) {
    return false;
  }
  const struct ifaddrs* entry = nullptr;
  // Entries come one per address, so a device with several IPv4 addresses reports the first one
  // listed.
  for (const struct ifaddrs* it = addresses; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr != nullptr && it->ifa_name != nullptr &&
        std::strncmp(it->ifa_name, device.c_str(), kNameCompareLength) == 0 && it->ifa_addr->sa_family == AF_INET) {
      entry = it;
      break;
    }
  }
  if (entry == nullptr) {
    freeifaddrs(addresses);
    return false;
  }
  // entry points into the list, so everything needed from it is copied before freeifaddrs.
  settings["name"] = entry->ifa_name;
  settings["ip"] = Ipv4ToString(entry->ifa_addr);
  settings["subnet_mask"] = Ipv4ToString(entry->ifa_netmask);
  // Without IFF_BROADCAST the field holds a point-to-point peer, not a broadcast address.
  settings["broadcast"] = (entry->ifa_flags & IFF_BROADCAST) ? Ipv4ToString(entry->ifa_broadaddr) : std::string();
  settings["mode"] = "disabled";
  freeifaddrs(addresses);

  boost::system::error_code ec;
  const std::string device_file = kInterfacesDir + device + ".cfg";
  // The device's own file, when present, is read instead of the main file, not in addition to it.
  const std::string config_file = boost::filesystem::exists(device_file, ec) ? device_file : kInterfacesFile;
  std::ifstream config(config_file);
  const std::string dhcp_line = "iface " + device + " inet dhcp";
  const std::string static_line = "iface " + device + " inet static";
  std::string line;
  while (std::getline(config, line)) {
    // The whole line must match: indentation or trailing blanks make it count as no match. If
    // several lines match, the last one sets the mode.
    if (line == dhcp_line) {
      settings["mode"] = "dhcp";
    } else if (line == static_line) {
      settings["mode"] = "static";
    }
  }

  std::ifstream routes(kRouteTable);
  while (std::getline(routes, line)) {
    std::istringstream words(line);
    std::string interface;
    std::string destination;
    std::string gateway_field;
    if (!(words >> interface >> destination >> gateway_field)) {
      continue;
    }
    std::string gateway;
    // An all-zero destination marks the default route, which also rules out the table's heading
    // line. With several such routes the last one wins.
    if (interface == device && destination == "00000000" && RouteGatewayToString(gateway_field, gateway)) {
      settings["gateway"] = gateway;
    }
  }
  return true;
}

}  // namespace platform
