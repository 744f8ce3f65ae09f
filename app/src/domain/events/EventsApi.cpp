/*
 * Serves the event log and the alarms over REST by translating between request parameters and the
 * EventCenter. AddTo hangs the nodes into the tree with handlers that share ownership of the
 * center. A read of events goes through ReadQuery, which refuses malformed fields before the
 * center is asked, and is then rendered as CSV or JSON. Acknowledging passes the id and the
 * logged-in user to the center and turns its count into the answer or an error. No state is kept
 * here between calls.
 */
#include "domain/events/EventsApi.h"

#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "remoteitf/Document.h"
#include "remoteitf/Exceptions.h"
#include "remoteitf/LoginUser.h"

namespace domain {

constexpr std::size_t EventsApi::kMaxLimit;
constexpr std::size_t EventsApi::kDefaultLimit;

namespace {

using remoteitf::CallParameter;
using Params = std::vector<CallParameter>;

bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  // The cast matters: isdigit is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void Refuse(const std::string& why) { OSTREL_THROW(remoteitf::InvalidArgument, why); }

// Seconds since 1970, or the box's local time "YYYY-MM-DD HH:MM:SS"; the query is
// taken as sent, so the blank may come as "%20" or "+" (or as "T").
int64_t ReadSince(std::string text) {
  if (AllDigits(text)) {
    return std::stoll(text);
  }
  // Replaces the first occurrence of each form, so "2024-05-01%2012:30:00" shrinks from 21 to the
  // 19 characters required below.
  for (const char* blank : {"%20", "+", "T"}) {
    const std::size_t at = text.find(blank);
    if (at != std::string::npos) {
      text.replace(at, std::char_traits<char>::length(blank), " ");
    }
  }
  struct tm local {};
  int consumed = 0;
  // %n is not counted in sscanf's result, hence 6; consumed must be 19 as well, so that trailing
  // characters are refused.
  if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &local.tm_year, &local.tm_mon,
                                       &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec,
                                       &consumed) != 6 ||
      consumed != 19 || local.tm_mon < 1 || local.tm_mon > 12 || local.tm_mday < 1 || local.tm_mday > 31 ||
      local.tm_hour > 23 || local.tm_min > 59 || local.tm_sec > 60) {
    Refuse("since is neither seconds since 1970 nor \"YYYY-MM-DD HH:MM:SS\": '" + text + "'");
  }
  // struct tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4. The -1 lets
  // mktime work out whether daylight saving time applies on that date.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

// Gives an empty string when the headers or the named one are absent, so a request without Accept
// falls through to JSON.
std::string HeaderOf(const Params& params, const char* name) {
  for (const auto& param : params) {
    if (param.type == CallParameter::HTTP_HEADERS) {
      const auto& headers = boost::any_cast<const remoteitf::IResource::PTreePtr&>(param.data);
      return headers ? headers->get<std::string>(name, "") : "";
    }
  }
  return "";
}

}  // namespace

void EventsApi::AddTo(remoteitf::Resource& parent, std::shared_ptr<EventCenter> center) {
  using remoteitf::NotImplementedOperation;
  using remoteitf::Redirector;
  // The lambda captures the shared_ptr by value; this copy is what keeps the center alive as long
  // as the node.
  parent.AddUnlistedChild(Redirector::Create(
      "events",
      [center](const Params& params, CallParameter* p_out) { GetEvents(*center, params, p_out); },
      &NotImplementedOperation, &NotImplementedOperation, &NotImplementedOperation));
  const Redirector::Ptr alarms = Redirector::Create(
      "alarms", [center](const Params& /*params*/, CallParameter* p_out) { GetAlarms(*center, p_out); },
      &NotImplementedOperation, &NotImplementedOperation, &NotImplementedOperation);
  const remoteitf::Resource::Ptr ops = alarms->CreateChild("ops");
  ops->AddChild(Redirector::Create(
      "acknowledge", &NotImplementedOperation,
      [center](const Params& params, CallParameter* p_out) { Acknowledge(*center, params, p_out); },
      &NotImplementedOperation, &NotImplementedOperation));
  parent.AddUnlistedChild(alarms);
}

EventLog::Query EventsApi::ReadQuery(const Params& params, bool* csv) {
  EventLog::Query query;
  query.limit = kDefaultLimit;
  *csv = HeaderOf(params, "Accept").find("text/csv") != std::string::npos;
  const remoteitf::IResource::PTreePtr fields = remoteitf::FindRequestParameters(params);
  // Without fields the defaults stand, and the Accept header alone decides the format.
  if (!fields) {
    return query;
  }
  if (const auto since = fields->get_optional<std::string>("since")) {
    query.since = ReadSince(*since);
  }
  if (const auto after = fields->get_optional<std::string>("after")) {
    if (!AllDigits(*after)) {
      Refuse("after is not an event number: '" + *after + "'");
    }
    // AllDigits admits at most 19 digits, which fit an unsigned 64-bit number, so stoull cannot
    // overflow.
    query.after_seq = std::stoull(*after);
  }
  if (const auto limit = fields->get_optional<std::string>("limit")) {
    // The length test comes before stoul, so a long digit string is refused instead of
    // overflowing. It counts leading zeros: "0200" is taken as 200, "01000" is refused.
    if (!AllDigits(*limit) || limit->size() > 4 || std::stoul(*limit) < 1 || std::stoul(*limit) > kMaxLimit) {
      Refuse("limit is not a number from 1 to " + std::to_string(kMaxLimit) + ": '" + *limit + "'");
    }
    query.limit = std::stoul(*limit);
  }
  // Read after the Accept header and overrides it: format=json gives JSON even to a client that
  // accepts text/csv.
  if (const auto format = fields->get_optional<std::string>("format")) {
    if (*format != "csv" && *format != "json") {
      Refuse("format is neither csv nor json: '" + *format + "'");
    }
    *csv = *format == "csv";
  }
  return query;
}

void EventsApi::GetEvents(const EventCenter& center, const Params& params, CallParameter* p_out) {
  bool csv = false;
  const EventLog::Query query = ReadQuery(params, &csv);
  // The number first: an event appended in between is then in the next poll's answer.
  const uint64_t last_seq = center.LastSeq();
  const std::vector<Event> events = center.Newest(query);
  std::string text;
  // Just a size estimate to spare reallocations; longer events still fit, as the string grows.
  text.reserve(64 + events.size() * 220);
  if (csv) {
    text += kEventCsvHeader;
    for (const Event& event : events) {
      AppendEventCsv(text, event);
    }
    p_out->type = CallParameter::DOCUMENT;
    p_out->data = remoteitf::Document{"text/csv; charset=UTF-8", "events.csv", std::move(text)};
    return;
  } else {
    text += "{\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (i != 0) {
        text += ',';
      }
      AppendEventJson(text, events[i]);
    }
    // An event may arrive between the two calls: LastSeq gives 41, then Newest already returns 42.
    // The larger number is reported, so a client polling with after=42 does not get that event
    // twice. With no events, last_seq stands alone.
    text += "],\"last_seq\":" + std::to_string(std::max(last_seq, events.empty() ? 0 : events.front().seq)) + "}";
    p_out->type = CallParameter::JSON_TEXT;
  }
  p_out->data = std::move(text);
}

void EventsApi::GetAlarms(const EventCenter& center, CallParameter* p_out) {
  std::string text;
  AppendAlarmsJson(text, center.Alarms());
  p_out->type = CallParameter::JSON_TEXT;
  p_out->data = std::move(text);
}

void EventsApi::Acknowledge(EventCenter& center, const Params& params, CallParameter* p_out) {
  const remoteitf::IResource::PTreePtr fields = remoteitf::FindRequestParameters(params);
  // A missing body and a missing id both end as an empty string and get the same refusal.
  const std::string id = fields ? fields->get<std::string>("id", "") : "";
  if (id.empty()) {
    Refuse("acknowledge needs the id of an alarm, or all");
  }
  const int count = center.Acknowledge(id, remoteitf::LoginUserOf(params));
  // A negative count means the id is unknown; zero is a valid answer and is reported as such.
  if (count < 0) {
    OSTREL_THROW(remoteitf::UnknownItem, "No alarm '" + id + "'");
  }
  p_out->type = CallParameter::JSON_TEXT;
  p_out->data = "{\"acknowledged\":" + std::to_string(count) + "}";
}

}  // namespace domain
