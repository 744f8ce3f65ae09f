#pragma once
// The box's Ethernet interface as a resource node and as plain operations for the
// field-bus network requests.

#include <boost/noncopyable.hpp>
#include <cstdint>
#include <log4cpp/Category.hh>
#include <memory>
#include <string>
#include <vector>

#include "remoteitf/ResourceLink.h"
#include "platform/IPlatform.h"
#include "remoteitf/Resource.h"

namespace domain {

// Node id: the interface name; one child "props" (GET reads the settings, POST writes
// them; a GET with query parameters writes too). Settings are read and written only
// through the platform: a write becomes a pending configuration and a restart request.
//
// Threads: GetProperties/SetProperties run on web-server workers, the plain operations
// on the event loop. Nothing here changes after construction, so no lock is needed; the
// platform serialises its own writes.
class NetworkDevice : public remoteitf::Resource, private boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<NetworkDevice>;

  // The Ethernet settings as bytes; every address most significant byte first.
  struct NetDevInfo {
    int32_t dhcp = 0;  // 1: address by DHCP; anything else: static
    std::vector<uint8_t> ip;
    std::vector<uint8_t> gateway;  // empty when there is no default route
    std::vector<uint8_t> subnet_mask;
  };

  // Throws std::invalid_argument for an empty name or a null platform.
  static Ptr Create(std::string name, platform::IPlatform::Ptr platform);
  ~NetworkDevice() override;

  // The hardware address in transmission order; six zero bytes when it cannot be read.
  std::vector<uint8_t> GetMacAddress() const;
  // True when the interface reports a carrier.
  bool IsConnected() const;
  // The current settings of eth0 (the only interface the platform configures); all
  // addresses empty when it has no IPv4 address.
  NetDevInfo GetNetworkInfo() const;
  // Writes info as the pending eth0 configuration (no broadcast line); true when the
  // platform accepted it and requested the restart. Throws std::invalid_argument
  // otherwise.
  bool SetNetworkConfig(NetDevInfo info);

  // Behind props: "type", "ip", "subnet_mask", "broadcast", "gateway".
  void GetProperties(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);
  // Behind props: "type" (required), "ip", "subnet_mask", "gateway", "broadcast". A
  // gateway that is neither empty (none) nor an IPv4 address is an invalid argument and
  // nothing is written.
  void SetProperties(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);

  // "192.168.1.20" -> {192, 168, 1, 20}. Each part is read with base detection ("0x"
  // hex, leading "0" octal) and keeps its low 8 bits; "" gives no bytes. A part that is
  // no number throws std::invalid_argument, one too large std::out_of_range.
  static std::vector<uint8_t> DottedToBytes(const std::string& text);
  // {192, 168, 1, 20} -> "192.168.1.20"; no bytes give "".
  static std::string BytesToDotted(const std::vector<uint8_t>& bytes);

 private:
  NetworkDevice(std::string name, platform::IPlatform::Ptr platform);

  log4cpp::Category& log_;
  const std::string device_;
  const platform::IPlatform::Ptr platform_;
  const std::shared_ptr<remoteitf::ResourceLink<NetworkDevice>> link_;
};

}  // namespace domain
