#pragma once
// The box's CAN interface as a resource node: setting the bitrate.

#include <boost/noncopyable.hpp>
#include <log4cpp/Category.hh>
#include <memory>
#include <string>
#include <vector>

#include "remoteitf/ResourceLink.h"
#include "platform/IPlatform.h"
#include "remoteitf/Resource.h"

namespace domain {

// One child "props": a POST (or a GET with query parameters) with "bitrate" writes the
// pending CAN configuration through the platform, which then requests a restart; a
// plain GET answers that reading is not offered.
//
// Threads: the operations run on web-server workers; nothing here changes after
// construction and the platform serialises its own writes.
class CanDevice : public remoteitf::Resource, private boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<CanDevice>;

  // Throws std::invalid_argument for an empty id or a null platform.
  static Ptr Create(std::string id, platform::IPlatform::Ptr platform);
  ~CanDevice() override;

  void GetProperties(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);
  void SetProperties(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);

 private:
  CanDevice(std::string id, platform::IPlatform::Ptr platform);

  log4cpp::Category& log_;
  const std::string name_;
  const platform::IPlatform::Ptr platform_;
  const std::shared_ptr<remoteitf::ResourceLink<CanDevice>> link_;
};

}  // namespace domain
