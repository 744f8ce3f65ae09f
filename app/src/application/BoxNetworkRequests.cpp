#include "application/BoxNetworkRequests.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>

#include "application/NetworkChangeLimit.h"
#include "domain/events/EventSink.h"
#include "domain/settings/NetworkDevice.h"
#include "util/Log.h"

namespace {

const unsigned short kQuickInfoIdentifier = 0x3FF0;
const unsigned short kIPConfig1Identifier = 0x100;
const unsigned short kIPConfig2Identifier = 0x110;

// Network type byte of the IPConfig1 answers and requests.
const uint8_t kNetworkTypeDHCP = 0;
const uint8_t kNetworkTypeStatic = 1;

// "14 1 a8 c0 1": lower-case hex without leading zeros, single blanks between.
std::string BytesToText(const std::vector<uint8_t>& bytes) {
  std::ostringstream text;
  text << std::hex;
  for (size_t i = 0; i < bytes.size(); ++i) {
    text << (i == 0 ? "" : " ") << static_cast<unsigned>(bytes[i]);
  }
  return text.str();
}

// The gateway a record configures: none is written for 0.0.0.0.
std::vector<uint8_t> ConfiguredGateway(const domain::NetworkDevice::NetDevInfo& info) {
  return info.gateway == std::vector<uint8_t>{0, 0, 0, 0} ? std::vector<uint8_t>() : info.gateway;
}

// True when writing wanted would configure what is active: the same mode and, for a
// static address, the same address, mask and gateway (DHCP writes none of them).
bool ChangesNothing(const domain::NetworkDevice::NetDevInfo& active, const domain::NetworkDevice::NetDevInfo& wanted) {
  const bool dhcp = wanted.dhcp == 1;
  if (dhcp != (active.dhcp == 1)) {
    return false;
  }
  return dhcp || (wanted.ip == active.ip && wanted.subnet_mask == active.subnet_mask &&
                  ConfiguredGateway(wanted) == ConfiguredGateway(active));
}

// True when wanted should be applied: it changes the active settings and the limit lets
// it through. A set that changes nothing is answered like any other, from the settings
// read back; it only would have restarted the application.
bool MayApply(NetworkChangeLimit& limit, log4cpp::Category& log, const domain::NetworkDevice::NetDevInfo& active,
              const domain::NetworkDevice::NetDevInfo& wanted, const char* request) {
  if (ChangesNothing(active, wanted)) {
    OSTREL_DEBUG(log, request << " set request changes nothing: not applied.");
    return false;
  }
  switch (limit.Ask()) {
    case NetworkChangeLimit::Decision::kApply:
      return true;
    case NetworkChangeLimit::Decision::kIgnoreAndWarn:
      OSTREL_LOG(log, log4cpp::Priority::WARN,
                 request << " set request ignored: the field bus may change the network settings "
                         << NetworkChangeLimit::kBusChanges << " times in " << NetworkChangeLimit::kBusWindow.count()
                         << " s; further requests in this time are ignored without a line.");
      return false;
    case NetworkChangeLimit::Decision::kIgnore:
      return false;
  }
  return false;
}

// Applies wanted to the Ethernet device unless MayApply says no, and logs the outcome:
// done at debug level, a failure (whatever it throws) as failed at error level. The
// caller answers from the settings read back either way.
void ApplyNetworkConfig(domain::NetworkDevice& eth0, NetworkChangeLimit& limit, log4cpp::Category& log,
                        const domain::NetworkDevice::NetDevInfo& active,
                        const domain::NetworkDevice::NetDevInfo& wanted, const char* request, const char* done,
                        const char* failed) {
  if (!MayApply(limit, log, active, wanted, request)) {
    return;
  }
  try {
    eth0.SetNetworkConfig(wanted);
    limit.Applied();
    log.debug("%s", done);
    domain::Events().SettingsChanged(std::string("eth0 through the field bus: ") + done, "");
  } catch (...) {
    log.error("%s", failed);
  }
}

// The four-byte IPConfig1 requests: they switch the address mode and keep the address.
struct NetworkModeCommand {
  uint8_t payload[4];
  bool dhcp;
  const char* done;
};
const NetworkModeCommand kNetworkModeCommands[] = {
    {{0, 0, 0, 0}, true, "Successfully set network type to DHCP in response to IPConfig1 request."},
    {{1, 0, 0, 0}, false, "Successfully set network type to STATIC in response to IPConfig1 request."},
};

}  // namespace

BoxNetworkRequests::BoxNetworkRequests(log4cpp::Category& log, NetworkChangeLimit& limit)
    : log_(log), limit_(limit) {}

std::vector<uint8_t> BoxNetworkRequests::Answer(domain::NetworkDevice* ethernet, unsigned short identifier,
                                                unsigned char control_loop,
                                                const std::vector<uint8_t>& payload) const {
  // The requests the box's own node answers; every other identifier, and every control
  // loop but 0, gets an empty answer.
  using Handler = std::vector<uint8_t> (BoxNetworkRequests::*)(domain::NetworkDevice&,
                                                                const std::vector<uint8_t>&) const;
  static constexpr struct {
    unsigned short identifier;
    Handler answer;
  } kRequests[] = {
      {kQuickInfoIdentifier, &BoxNetworkRequests::AnswerQuickInfo},
      {kIPConfig1Identifier, &BoxNetworkRequests::AnswerIPConfig1},
      {kIPConfig2Identifier, &BoxNetworkRequests::AnswerIPConfig2},
  };
  if (control_loop != 0 || ethernet == nullptr) {
    return {};
  }
  for (const auto& request : kRequests) {
    if (request.identifier == identifier) {
      return (this->*request.answer)(*ethernet, payload);
    }
  }
  return {};
}

std::vector<uint8_t> BoxNetworkRequests::AnswerQuickInfo(domain::NetworkDevice& eth0,
                                                         const std::vector<uint8_t>& /*payload*/) const {
  return eth0.GetMacAddress();
}

std::vector<uint8_t> BoxNetworkRequests::AnswerIPConfig1(domain::NetworkDevice& eth0,
                                                         const std::vector<uint8_t>& payload) const {
  SetIPConfig1(eth0, payload);
  std::vector<uint8_t> answer;
  const domain::NetworkDevice::NetDevInfo info = eth0.GetNetworkInfo();
  if (info.ip.size() != 4) {
    log_.error("Failed to read IP address in correct format");
    return answer;
  }
  answer.assign(info.ip.rbegin(), info.ip.rend());
  answer.push_back(info.dhcp == 1 ? kNetworkTypeDHCP : kNetworkTypeStatic);
  OSTREL_DEBUG(log_, "Responding to IPConfig1 Request with response: " << BytesToText(answer));
  return answer;
}

// 4 bytes switch the address mode; 5 to 8 bytes carry an address and a network type
// (bytes 5 to 7 are not read); shorter payloads only ask.
void BoxNetworkRequests::SetIPConfig1(domain::NetworkDevice& eth0, const std::vector<uint8_t>& payload) const {
  if (payload.size() == 4) {
    for (const NetworkModeCommand& command : kNetworkModeCommands) {
      if (std::equal(payload.begin(), payload.end(), std::begin(command.payload))) {
        const domain::NetworkDevice::NetDevInfo active = eth0.GetNetworkInfo();
        domain::NetworkDevice::NetDevInfo info = active;
        info.dhcp = command.dhcp ? 1 : 0;
        ApplyNetworkConfig(eth0, limit_, log_, active, info, "IPConfig1", command.done,
                           "Failed to set network type in response to IPConfig1 request!");
        return;
      }
    }
    log_.warn("IPConfig1 request with invalid data ignored:  " + BytesToText(payload));
    return;
  }
  if (payload.size() < 5 || payload.size() > 8) {
    return;
  }
  const uint8_t type = payload[4];
  if (type == kNetworkTypeDHCP) {
    const domain::NetworkDevice::NetDevInfo active = eth0.GetNetworkInfo();
    domain::NetworkDevice::NetDevInfo info = active;
    info.dhcp = 1;
    if (!MayApply(limit_, log_, active, info, "IPConfig1")) {
      return;
    }
    // Not guarded, unlike every other set: a failed switch to DHCP in this form of the
    // request has always gone unanswered (the bus service logs the failure and sends no
    // response), so a service tool never reads the unchanged static address as success.
    eth0.SetNetworkConfig(info);
    limit_.Applied();
    log_.debug("Successfully set network type in response to IPConfig1 request.");
    domain::Events().SettingsChanged("eth0 through the field bus: network type set to DHCP (IPConfig1).", "");
  } else if (type == kNetworkTypeStatic) {
    const domain::NetworkDevice::NetDevInfo active = eth0.GetNetworkInfo();
    domain::NetworkDevice::NetDevInfo info = active;
    info.dhcp = 0;
    info.ip = {payload[3], payload[2], payload[1], payload[0]};
    ApplyNetworkConfig(eth0, limit_, log_, active, info, "IPConfig1",
                       "Successfully set network type and IP address in response to IPConfig1 request.",
                       "Failed to set network type and IP address in response to IPConfig1 request!");
  } else {
    log_.warn("IPConfig1 set request with invalid network type " + std::to_string(type) + " ignored!");
  }
}

std::vector<uint8_t> BoxNetworkRequests::AnswerIPConfig2(domain::NetworkDevice& eth0,
                                                         const std::vector<uint8_t>& payload) const {
  if (payload.size() == 8) {
    SetIPConfig2(eth0, payload);
  }
  std::vector<uint8_t> answer;
  const domain::NetworkDevice::NetDevInfo info = eth0.GetNetworkInfo();
  if (info.gateway.size() != 4 || info.subnet_mask.size() != 4) {
    log_.error("Failed to read Gateway and/or Subnet Mask in correct format");
    return answer;
  }
  answer.assign(info.gateway.rbegin(), info.gateway.rend());
  answer.insert(answer.end(), info.subnet_mask.begin(), info.subnet_mask.end());
  OSTREL_DEBUG(log_, "Responding to IPConfig2 Request with response: " << BytesToText(answer));
  return answer;
}

// Gateway (least significant byte first) and subnet mask (as written); a box on DHCP
// takes neither.
void BoxNetworkRequests::SetIPConfig2(domain::NetworkDevice& eth0, const std::vector<uint8_t>& payload) const {
  const domain::NetworkDevice::NetDevInfo active = eth0.GetNetworkInfo();
  if (active.dhcp != 0) {
    log_.warn("IPConfig2 set request ignored because network type is DHCP!");
    return;
  }
  domain::NetworkDevice::NetDevInfo info = active;
  info.gateway = {payload[3], payload[2], payload[1], payload[0]};
  info.subnet_mask = {payload[4], payload[5], payload[6], payload[7]};
  ApplyNetworkConfig(eth0, limit_, log_, active, info, "IPConfig2", "Successfully set gateway and subnet mask in response to IPConfig2 request.",
                     "Failed to set gateway and subnet mask in response to IPConfig2 request!");
}
