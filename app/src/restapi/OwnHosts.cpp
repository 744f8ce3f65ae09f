/*
 * Reduces a Host header to its host, then accepts it as an IP literal or as a known name.
 * Configured names and the header's name both pass through Normal, so the comparison in Admits can
 * be an exact one.
 */
#include "restapi/OwnHosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace restapi {

namespace {

// Lower case, without the trailing dot of a fully qualified name.
std::string Normal(std::string name) {
  // The unsigned char matters: tolower is undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name;
}

// Empty text passes too, so "box:" gives the host "box".
bool IsPort(const std::string& text) {
  return text.size() <= 5 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

OwnHosts::OwnHosts(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    names_.push_back(Normal(name));
  }
}

std::string OwnHosts::HostOf(const std::string& header) {
  std::string host;
  std::string rest;
  if (!header.empty() && header[0] == '[') {
    const std::string::size_type close = header.find(']');
    if (close == std::string::npos) {
      return "";
    }
    // The brackets stay on, since Admits tells IPv6 by them.
    host = header.substr(0, close + 1);
    rest = header.substr(close + 1);
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" splits into "fe80" and "::1", and
    // ":1" is no port.
    const std::string::size_type colon = header.find(':');
    host = header.substr(0, colon);
    rest = colon == std::string::npos ? "" : header.substr(colon);
  }
  if (!rest.empty() && (rest[0] != ':' || !IsPort(rest.substr(1)))) {
    return "";
  }
  return host;
}

bool OwnHosts::Admits(const std::string& header) const {
  const std::string host = HostOf(header);
  if (host.empty()) {
    return false;
  }
  if (host[0] == '[') {
    struct in6_addr v6;
    // HostOf guarantees both brackets; "[::1]" has 5 characters, so 3 are taken from index 1:
    // "::1".
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
  }
  struct in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return true;
  }
  const std::string name = Normal(host);
  return name == "localhost" || std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace restapi
