#pragma once
// The box's answers to the network requests addressed to its own node on the field
// bus: quick info (0x3FF0, the hardware address), IPConfig1 (0x100, address and
// address mode) and IPConfig2 (0x110, gateway and subnet mask).

#include <cstdint>
#include <vector>

namespace log4cpp {
class Category;
}
namespace domain {
class NetworkDevice;
}
class NetworkChangeLimit;

// A request with a set part changes the Ethernet settings first (through the platform:
// a pending configuration and a restart request); every answer is read back from the
// settings afterwards, so it shows the active settings. A set that would leave the
// active settings as they are is not applied (it would only restart the application),
// nor is one beyond the limit of changes (see NetworkChangeLimit).
//
// Threads: the event loop only (the box node's data callback). Only the log category
// and the limit (which has its own lock) are held, so there is no lock here.
class BoxNetworkRequests {
 public:
  // log: the category the lines go to (the application's); limit: of the applied
  // changes, NetworkChangeLimit::OfTheBus() in the program; both outlive this.
  BoxNetworkRequests(log4cpp::Category& log, NetworkChangeLimit& limit);

  // (identifier, control loop, request payload) -> response payload about ethernet.
  // Every other identifier, every control loop but 0, and a missing ethernet get an
  // empty answer.
  std::vector<uint8_t> Answer(domain::NetworkDevice* ethernet, unsigned short identifier,
                              unsigned char control_loop, const std::vector<uint8_t>& payload) const;

 private:
  // One per request kind: the set part (when the payload asks for one), then the
  // answer from the settings read back.
  std::vector<uint8_t> AnswerQuickInfo(domain::NetworkDevice& eth0, const std::vector<uint8_t>& payload) const;
  std::vector<uint8_t> AnswerIPConfig1(domain::NetworkDevice& eth0, const std::vector<uint8_t>& payload) const;
  void SetIPConfig1(domain::NetworkDevice& eth0, const std::vector<uint8_t>& payload) const;
  std::vector<uint8_t> AnswerIPConfig2(domain::NetworkDevice& eth0, const std::vector<uint8_t>& payload) const;
  void SetIPConfig2(domain::NetworkDevice& eth0, const std::vector<uint8_t>& payload) const;

  log4cpp::Category& log_;
  NetworkChangeLimit& limit_;
};
