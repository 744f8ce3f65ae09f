#pragma once
// Which Host headers name this box.
//
// A page of another site can have its own name resolve to the box's address (DNS
// rebinding): the browser then takes the box for that site, sends the name as Host
// and marks the page's requests as same-origin, so the cross-origin refusal lets them
// through. Only a name the box knows as its own proves that the browser meant the box.
// An IP literal needs no list: a browser sends one only when it connected to that
// address, so a page could only have come from the box itself; the box's addresses
// change with DHCP and are not checked. "localhost" is the box seen from itself (and
// the demo's port forwarding); every other name must be configured.
//
// Threads: built before the web server starts, then only read, by several workers at
// once.

#include <string>
#include <vector>

namespace restapi {

class OwnHosts {
 public:
  // names: the box's own host names ("server.hosts"), any letter case, a trailing
  // dot ignored.
  explicit OwnHosts(const std::vector<std::string>& names = {});

  // The host of a Host header's value: "box" of "box:8080", "[fe80::1]" of
  // "[fe80::1]:80"; "" when the value is not a host with an optional port.
  static std::string HostOf(const std::string& header);
  // True when the value of a Host header names this box: an IPv4 or a bracketed IPv6
  // literal, "localhost" or one of the names, each with any port or none.
  bool Admits(const std::string& header) const;

 private:
  std::vector<std::string> names_;  // lower case, without a trailing dot
};

}  // namespace restapi
