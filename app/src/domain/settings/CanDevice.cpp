/*
 * Offers the CAN bitrate as a writable resource. Create builds the node and binds it to its link,
 * through which the "props" child reaches the two operations. A write reads the bitrate from the
 * request, hands it to the platform and, once that has accepted it, reports the change together
 * with the user who made it; a refused or failed write ends in std::invalid_argument.
 */
#include "domain/settings/CanDevice.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <stdexcept>

#include "domain/events/EventSink.h"
#include "domain/events/SettingsChange.h"
#include "remoteitf/LoginUser.h"
#include "util/Log.h"

namespace domain {

CanDevice::Ptr CanDevice::Create(std::string id, platform::IPlatform::Ptr platform) {
  if (id.empty()) {
    throw std::invalid_argument("Name of CAN device resource cannot be empty");
  }
  if (!platform) {
    throw std::invalid_argument("Invalid platform pointer passed!");
  }
  Ptr device(new CanDevice(std::move(id), std::move(platform)));
  // Binding needs a shared_ptr that owns the device, which does not exist inside the constructor.
  // The constructor has already given the same link to the "props" child, so the device must be
  // bound before the child is used.
  device->link_->Bind(device);
  return device;
}

// The id is copied, not moved, into the base class because log_ and name_ still read it
// afterwards.
CanDevice::CanDevice(std::string id, platform::IPlatform::Ptr platform)
    : remoteitf::Resource(id),
      log_(log4cpp::Category::getInstance("CanDevice-" + id)),
      name_("CanDevice-" + id),
      platform_(std::move(platform)),
      link_(std::make_shared<remoteitf::ResourceLink<CanDevice>>()) {
  util::ScopeTrace trace(log_, "CanDevice");
  AddChild(remoteitf::PropsRedirector(link_));
}

CanDevice::~CanDevice() = default;

void CanDevice::GetProperties(const std::vector<remoteitf::CallParameter>& params,
                              remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "GetProperties");
  const remoteitf::IResource::PTreePtr result = remoteitf::PrepareTreeResult(p_out);
  const remoteitf::IResource::PTreePtr request = remoteitf::FindRequestParameters(params);
  if (request && !request->empty()) {
    // A GET with query parameters is a write.
    SetProperties(params, p_out);
  } else {
    result->add("status", "This feature has not yet been implemented!");
  }
}

void CanDevice::SetProperties(const std::vector<remoteitf::CallParameter>& params,
                              remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "SetProperties");
  const remoteitf::IResource::PTreePtr result = remoteitf::PrepareTreeResult(p_out);
  bool accepted = false;
  try {
    // Missing or not an integer reads as 0, which the platform refuses. The platform
    // decides which bitrates it writes; a negative one must not reach it as a huge
    // unsigned value.
    int32_t bitrate = 0;
    if (const remoteitf::IResource::PTreePtr request = remoteitf::FindRequestParameters(params)) {
      bitrate = request->get<int32_t>("bitrate", 0);
    }
    if (bitrate < 0) {
      log_.error("SetProperties: Invalid bitrate value: " + std::to_string(bitrate));
    } else {
      accepted = platform_->ApplyCanbusSettings(static_cast<uint32_t>(bitrate));
    }
  } catch (...) {
    // An exception from the platform or the request tree counts as a refusal, so the client gets
    // the same answer for both.
    accepted = false;
  }
  if (!accepted) {
    throw std::invalid_argument("one or more parameters missing or have invalid format!");
  }
  result->add("status", "Setting properties was successful!");
  // Reached only after the platform accepted, so a refused bitrate is not reported as a change.
  Events().SettingsChanged(DescribeSettingsChange(GetID(), params), remoteitf::LoginUserOf(params));
}

}  // namespace domain
