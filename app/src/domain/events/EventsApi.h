#pragma once
// The REST nodes of the event log and the alarms, below api/v1 and left out of its
// listing:
//   events                    GET ?since=&after=&limit=&format=csv (or Accept: text/csv)
//   alarms                    GET
//   alarms/ops/acknowledge    POST id=<alarm id> or id=all
//
// Threads: web-server workers, several at once; the center guards itself. The nodes
// hold the center until the tree goes, after the web server has stopped.

#include <memory>
#include <vector>

#include "domain/events/EventCenter.h"
#include "remoteitf/CallParameter.h"
#include "remoteitf/Resource.h"

namespace domain {

class EventsApi {
 public:
  static constexpr std::size_t kMaxLimit = EventLog::kMemoryEvents;
  static constexpr std::size_t kDefaultLimit = 200;

  // Adds the two nodes to parent as unlisted children.
  static void AddTo(remoteitf::Resource& parent, std::shared_ptr<EventCenter> center);

  // The query of a GET on events; throws remoteitf::InvalidArgument (400) for a
  // since, after, limit or format it cannot read. csv: whether CSV was asked for.
  static EventLog::Query ReadQuery(const std::vector<remoteitf::CallParameter>& params, bool* csv);

  static void GetEvents(const EventCenter& center, const std::vector<remoteitf::CallParameter>& params,
                        remoteitf::CallParameter* p_out);
  static void GetAlarms(const EventCenter& center, remoteitf::CallParameter* p_out);
  // Throws InvalidArgument without an id, UnknownItem (404) for an id not on the board.
  static void Acknowledge(EventCenter& center, const std::vector<remoteitf::CallParameter>& params,
                          remoteitf::CallParameter* p_out);
};

}  // namespace domain
