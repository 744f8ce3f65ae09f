#include "domain/settings/NetworkDevice.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "domain/events/EventSink.h"
#include "domain/events/SettingsChange.h"
#include "remoteitf/LoginUser.h"
#include "util/FileDescriptor.h"
#include "util/Log.h"
#include "util/Util.h"

namespace domain {

namespace {

const char kInvalidParameters[] = "one or more parameters missing or have invalid format!";
const char kSuccess[] = "Setting properties was successful!";
// The platform writes only the configuration of this interface.
const char kConfiguredInterface[] = "eth0";

std::string Lookup(const std::map<std::string, std::string>& settings, const std::string& key) {
  const auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

// A gateway is an IPv4 address; empty (or 0.0.0.0) means there is none. The platform
// leaves out a gateway it cannot read, which would remove the default route while the
// request reports success, so anything else is refused here before it is written.
bool IsGatewayText(const std::string& gateway) {
  struct in_addr ignored;
  return gateway.empty() || inet_pton(AF_INET, gateway.c_str(), &ignored) == 1;
}

}  // namespace

NetworkDevice::Ptr NetworkDevice::Create(std::string name, platform::IPlatform::Ptr platform) {
  if (name.empty()) {
    throw std::invalid_argument("Name of network device resource cannot be empty");
  }
  if (!platform) {
    throw std::invalid_argument("Invalid platform pointer passed!");
  }
  Ptr device(new NetworkDevice(std::move(name), std::move(platform)));
  device->link_->Bind(device);
  return device;
}

NetworkDevice::NetworkDevice(std::string name, platform::IPlatform::Ptr platform)
    : remoteitf::Resource(name),
      log_(log4cpp::Category::getInstance("NetworkDevice-" + name)),
      device_(name),
      platform_(std::move(platform)),
      link_(std::make_shared<remoteitf::ResourceLink<NetworkDevice>>()) {
  util::ScopeTrace trace(log_, "NetworkDevice");
  AddChild(remoteitf::PropsRedirector(link_));
}

NetworkDevice::~NetworkDevice() = default;

std::vector<uint8_t> NetworkDevice::GetMacAddress() const {
  std::vector<uint8_t> mac(6, 0);
  const util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    log_.error("GetMacAddress: Could not open a socket: " + std::system_category().message(errno));
    return mac;
  }
  struct ifreq request;
  std::memset(&request, 0, sizeof(request));
  std::strncpy(request.ifr_name, device_.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.Get(), SIOCGIFHWADDR, &request) == 0) {
    std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
  } else {
    log_.error("GetMacAddress: Could not read the hardware address of " + device_ + ": " +
               std::system_category().message(errno));
  }
  return mac;
}

bool NetworkDevice::IsConnected() const {
  std::ifstream carrier("/sys/class/net/" + device_ + "/carrier");
  std::string word;
  // An interface that is down refuses the read: no word, no carrier.
  return carrier.is_open() && (carrier >> word) && word == "1";
}

NetworkDevice::NetDevInfo NetworkDevice::GetNetworkInfo() const {
  std::map<std::string, std::string> settings;
  // Without an IPv4 address the map stays empty and every address reads as empty.
  platform_->GetEthernetSettings(kConfiguredInterface, settings);
  NetDevInfo info;
  info.dhcp = Lookup(settings, "mode") == "dhcp" ? 1 : 0;
  info.ip = DottedToBytes(Lookup(settings, "ip"));
  info.subnet_mask = DottedToBytes(Lookup(settings, "subnet_mask"));
  info.gateway = DottedToBytes(Lookup(settings, "gateway"));
  return info;
}

bool NetworkDevice::SetNetworkConfig(NetDevInfo info) {
  bool accepted = false;
  try {
    const std::string type = info.dhcp == 1 ? "dhcp" : "static";
    accepted = platform_->ApplyEthernetSettings(type, BytesToDotted(info.ip), BytesToDotted(info.subnet_mask),
                                                BytesToDotted(info.gateway), std::string());
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    throw std::invalid_argument(kInvalidParameters);
  }
  return true;
}

void NetworkDevice::GetProperties(const std::vector<remoteitf::CallParameter>& params,
                                  remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "GetProperties");
  const remoteitf::IResource::PTreePtr result = remoteitf::PrepareTreeResult(p_out);
  const remoteitf::IResource::PTreePtr request = remoteitf::FindRequestParameters(params);
  if (!request) {
    throw std::invalid_argument("no request data");
  }
  if (!request->empty()) {
    // A GET with query parameters is a write.
    SetProperties(params, p_out);
  } else {
    std::map<std::string, std::string> settings;
    bool obtained = false;
    try {
      obtained = platform_->GetEthernetSettings(device_, settings);
    } catch (...) {
      obtained = false;
    }
    if (!obtained) {
      throw std::runtime_error("Network settings for " + device_ + " could not be obtained!");
    }
    result->add("type", Lookup(settings, "mode"));
    result->add("ip", Lookup(settings, "ip"));
    result->add("subnet_mask", Lookup(settings, "subnet_mask"));
    result->add("broadcast", Lookup(settings, "broadcast"));
    result->add("gateway", Lookup(settings, "gateway"));
  }
}

void NetworkDevice::SetProperties(const std::vector<remoteitf::CallParameter>& params,
                                  remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "SetProperties");
  const remoteitf::IResource::PTreePtr result = remoteitf::PrepareTreeResult(p_out);
  const remoteitf::IResource::PTreePtr request = remoteitf::FindRequestParameters(params);
  if (!request) {
    throw std::invalid_argument("no request data");
  }
  bool accepted = false;
  try {
    const std::string type = request->get<std::string>("type");
    const std::string ip = request->get<std::string>("ip", "");
    const std::string subnet_mask = request->get<std::string>("subnet_mask", "");
    const std::string gateway = request->get<std::string>("gateway", "");
    const std::string broadcast = request->get<std::string>("broadcast", "");
    if (IsGatewayText(gateway)) {
      accepted = platform_->ApplyEthernetSettings(type, ip, subnet_mask, gateway, broadcast);
    } else {
      OSTREL_LOG(log_, log4cpp::Priority::ERROR,
                 "SetProperties: Refusing gateway <" << gateway << ">: not an IPv4 address");
    }
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    throw std::invalid_argument(kInvalidParameters);
  }
  // The platform has already asked the application to restart; that happens after
  // this request has been answered.
  result->add("status", kSuccess);
  Events().SettingsChanged(DescribeSettingsChange(GetID(), params), remoteitf::LoginUserOf(params));
}

std::vector<uint8_t> NetworkDevice::DottedToBytes(const std::string& text) {
  std::vector<std::string> parts;
  util::SplitString(text, '.', parts);
  std::vector<uint8_t> bytes;
  bytes.reserve(parts.size());
  for (const std::string& part : parts) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 0) & 0xFFu));
  }
  return bytes;
}

std::string NetworkDevice::BytesToDotted(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) {
      text += '.';
    }
    text += std::to_string(static_cast<unsigned int>(byte));
  }
  return text;
}

}  // namespace domain
