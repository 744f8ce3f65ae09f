#pragma once
// The box's clock as a resource node, and the text forms of local time it answers with.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <log4cpp/Category.hh>
#include <memory>
#include <string>
#include <vector>

#include "remoteitf/ResourceLink.h"
#include "platform/IPlatform.h"
#include "remoteitf/Resource.h"

namespace domain {

// One child "props": GET answers the local "date" and "time", POST with "date" and/or
// "time" sets the clock through the platform (which checks the values).
//
// Threads: the operations run on web-server workers; nothing here changes after
// construction and the platform serialises its own clock changes.
class DateTime : public remoteitf::Resource, private boost::noncopyable {
 public:
  using Ptr = std::shared_ptr<DateTime>;

  // Throws std::invalid_argument for an empty id or a null platform.
  static Ptr Create(std::string id, platform::IPlatform::Ptr platform);
  ~DateTime() override;

  void GetProperties(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);
  void SetProperties(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);

 private:
  DateTime(std::string id, platform::IPlatform::Ptr platform);

  log4cpp::Category& log_;
  const std::string name_;
  const platform::IPlatform::Ptr platform_;
  const std::shared_ptr<remoteitf::ResourceLink<DateTime>> link_;
};

// "%Y-%m-%d", e.g. "2026-12-13". Safe to call from any thread.
std::string PTimeToDateString(const boost::posix_time::ptime& time);
// "%H:%M:%S", e.g. "09:05:00". Safe to call from any thread.
std::string PTimeToTimeString(const boost::posix_time::ptime& time);

}  // namespace domain
