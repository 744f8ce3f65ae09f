/*
 * Reads and sets the box's clock as a resource, and turns local times into date and time text. A
 * GET takes one clock reading and formats it twice, through two locales that differ only in their
 * facet. A POST hands both texts to the platform and, once accepted, reports the change with the
 * user who made it. Create must bind the link before the "props" child can reach the node.
 */
#include "domain/settings/DateTime.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "domain/events/EventSink.h"
#include "domain/events/SettingsChange.h"
#include "remoteitf/LoginUser.h"
#include "util/Log.h"

namespace domain {

namespace {

// The locales are built once, on first use, and only read afterwards (a time facet
// formats from a local copy of its format), so any thread may share them.
const std::locale& DateLocale() {
  // The locale owns the facet and deletes it with its last copy, so there is no delete here.
  static const std::locale locale(std::locale::classic(), new boost::posix_time::time_facet("%Y-%m-%d"));
  return locale;
}

const std::locale& TimeLocale() {
  static const std::locale locale(std::locale::classic(), new boost::posix_time::time_facet("%H:%M:%S"));
  return locale;
}

std::string Format(const boost::posix_time::ptime& time, const std::locale& locale) {
  // Each call has its own stream, so threads share nothing but the constant locale. The imbued
  // facet alone decides whether the date or the time of day is printed.
  std::ostringstream text;
  text.imbue(locale);
  text << time;
  return text.str();
}

}  // namespace

std::string PTimeToDateString(const boost::posix_time::ptime& time) { return Format(time, DateLocale()); }

std::string PTimeToTimeString(const boost::posix_time::ptime& time) { return Format(time, TimeLocale()); }

DateTime::Ptr DateTime::Create(std::string id, platform::IPlatform::Ptr platform) {
  if (id.empty()) {
    throw std::invalid_argument("Name of Datetime setting resource cannot be empty");
  }
  if (!platform) {
    throw std::invalid_argument("Invalid platform pointer passed!");
  }
  Ptr node(new DateTime(std::move(id), std::move(platform)));
  // Done here and not in the constructor, because the link takes a shared_ptr that owns the node.
  node->link_->Bind(node);
  return node;
}

DateTime::DateTime(std::string id, platform::IPlatform::Ptr platform)
    : remoteitf::Resource(id),
      log_(log4cpp::Category::getInstance(id)),
      name_(id),
      platform_(std::move(platform)),
      link_(std::make_shared<remoteitf::ResourceLink<DateTime>>()) {
  util::ScopeTrace trace(log_, "DateTime");
  AddChild(remoteitf::PropsRedirector(link_));
}

DateTime::~DateTime() = default;

void DateTime::GetProperties(const std::vector<remoteitf::CallParameter>& /*params*/,
                             remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "GetProperties");
  const remoteitf::IResource::PTreePtr result = remoteitf::PrepareTreeResult(p_out);
  // Throws std::runtime_error "could not convert calendar time to local time".
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  // Both texts come from the same reading, so a call around midnight cannot pair the old date with
  // the new time.
  result->add("date", PTimeToDateString(now));
  result->add("time", PTimeToTimeString(now));
}

void DateTime::SetProperties(const std::vector<remoteitf::CallParameter>& params,
                             remoteitf::CallParameter* p_out) {
  util::ScopeTrace trace(log_, "SetProperties");
  const remoteitf::IResource::PTreePtr result = remoteitf::PrepareTreeResult(p_out);
  const remoteitf::IResource::PTreePtr request = remoteitf::FindRequestParameters(params);
  // Only a request without data stops here. One that lacks both fields goes on with two empty
  // strings, and the platform decides.
  if (!request) {
    throw std::invalid_argument("no request data");
  }
  bool accepted = false;
  try {
    // Passed on unchanged: the platform checks the formats before it runs anything.
    const std::string date = request->get<std::string>("date", "");
    const std::string time = request->get<std::string>("time", "");
    accepted = platform_->ApplyDateTimeSettings(date, time);
  } catch (...) {
    // A platform exception is treated like a refusal and gives the client the same message.
    accepted = false;
  }
  if (!accepted) {
    throw std::invalid_argument("one or more parameters missing or have invalid format!");
  }
  // Answer and event come after the check, so a refused time leaves neither a success status nor a
  // change report.
  result->add("status", "Setting properties was successful!");
  Events().SettingsChanged(DescribeSettingsChange(GetID(), params), remoteitf::LoginUserOf(params));
}

}  // namespace domain
