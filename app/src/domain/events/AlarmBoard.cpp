/*
 * Keeps the alarms in a map keyed by Alarm::Id(), so a condition has one entry however often it is
 * reported. Raise and Clear follow the condition and Acknowledge follows the operator; the last
 * two end in Settle, which erases an entry once it has both cleared and been acknowledged. An
 * inactive entry is therefore one that still waits for its acknowledgement, and Raise relies on
 * that. ToJson and FromJson carry the map to text and back with times as plain seconds, while
 * AppendAlarmsJson writes a copied list with readable times.
 */
#include "domain/events/AlarmBoard.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <exception>
#include <sstream>

#include "domain/events/Event.h"

namespace domain {

// An empty part leaves no slash behind, so an alarm with a device but no cloop or flag gets just
// kind/device. The result is the map key, and callers also build it by hand for Clear and
// IsActive, so a change of the format must be made there too.
std::string Alarm::Id() const {
  std::string id = kind;
  for (const std::string* part : {&device, &cloop, &flag}) {
    if (!part->empty()) {
      id += '/';
      id += *part;
    }
  }
  return id;
}

bool AlarmBoard::Raise(const Alarm& alarm, int64_t now) {
  const std::string id = alarm.Id();
  const auto found = alarms_.find(id);
  if (found == alarms_.end()) {
    // Times, user and the active flag of the caller's alarm are overwritten, so a new entry starts
    // unacknowledged whatever was passed in.
    Alarm raised = alarm;
    raised.raised = now;
    raised.cleared = 0;
    raised.acknowledged = 0;
    raised.user.clear();
    raised.active = true;
    alarms_.emplace(id, std::move(raised));
    return true;
  }
  // A repeated report of an active alarm changes nothing: the first raise time and text stay.
  if (found->second.active) {
    return false;
  }
  // Raised again before anyone acknowledged it: active again, and what the
  // operator acknowledges is this new occurrence.
  found->second.active = true;
  // acknowledged needs no reset: had this cleared alarm been acknowledged, Settle would have
  // erased it.
  found->second.cleared = 0;
  found->second.raised = now;
  found->second.text = alarm.text;
  return true;
}

bool AlarmBoard::Clear(const std::string& id, int64_t now) {
  const auto found = alarms_.find(id);
  if (found == alarms_.end() || !found->second.active) {
    return false;
  }
  found->second.active = false;
  found->second.cleared = now;
  // Settle may erase the entry, so found must not be used after this call.
  Settle(found);
  return true;
}

int AlarmBoard::Acknowledge(const std::string& id, const std::string& user, int64_t now) {
  int count = 0;
  // The element may be gone when this returns, so a loop must take its next iterator beforehand.
  const auto acknowledge = [&](std::map<std::string, Alarm>::iterator it) {
    it->second.acknowledged = now;
    it->second.user = user;
    ++count;
    Settle(it);
  };
  if (id == "all") {
    for (auto it = alarms_.begin(); it != alarms_.end();) {
      // Erasing from a map invalidates only the erased iterator, so next stays usable after it is
      // gone.
      const auto next = std::next(it);
      if (it->second.acknowledged == 0) {
        acknowledge(it);
      }
      it = next;
    }
    return count;
  }
  const auto found = alarms_.find(id);
  if (found == alarms_.end()) {
    return -1;
  }
  // An active alarm that was acknowledged before is taken again here: time and user are
  // overwritten and 1 is returned, whereas "all" skips it.
  acknowledge(found);
  return count;
}

std::vector<std::string> AlarmBoard::Withdraw(const std::string& kind, int64_t since) {
  std::vector<std::string> ids;
  for (auto it = alarms_.begin(); it != alarms_.end();) {
    const Alarm& alarm = it->second;
    // Cleared alarms match as well, since active is not tested. With since = 999, an alarm raised
    // at 999 goes and one raised at 998 stays.
    if (alarm.kind == kind && alarm.raised >= since && alarm.acknowledged == 0) {
      ids.push_back(it->first);
      it = alarms_.erase(it);
    } else {
      ++it;
    }
  }
  return ids;
}

void AlarmBoard::Settle(std::map<std::string, Alarm>::iterator it) {
  if (!it->second.active && it->second.acknowledged != 0) {
    alarms_.erase(it);
  }
}

bool AlarmBoard::IsActive(const std::string& id) const {
  const auto found = alarms_.find(id);
  return found != alarms_.end() && found->second.active;
}

std::vector<Alarm> AlarmBoard::List() const {
  std::vector<Alarm> list;
  list.reserve(alarms_.size());
  for (const auto& entry : alarms_) {
    list.push_back(entry.second);
  }
  // The map yields the alarms in id order, and the stable sort keeps that order among alarms
  // raised in the same second.
  std::stable_sort(list.begin(), list.end(), [](const Alarm& a, const Alarm& b) { return a.raised > b.raised; });
  return list;
}

std::size_t AlarmBoard::Unacknowledged() const {
  return static_cast<std::size_t>(std::count_if(
      alarms_.begin(), alarms_.end(), [](const auto& entry) { return entry.second.acknowledged == 0; }));
}

// The id is left out because FromJson derives it from the parts again; active is written as 1 or 0
// because it is read back as an int.
std::string AlarmBoard::ToJson() const {
  std::string out = "{\"alarms\":[";
  bool first = true;
  for (const auto& entry : alarms_) {
    const Alarm& alarm = entry.second;
    out += first ? "{" : ",{";
    first = false;
    const std::pair<const char*, const std::string*> strings[] = {
        {"\"kind\":", &alarm.kind},   {",\"device\":", &alarm.device}, {",\"cloop\":", &alarm.cloop},
        {",\"flag\":", &alarm.flag},  {",\"text\":", &alarm.text},     {",\"user\":", &alarm.user},
    };
    for (const auto& member : strings) {
      out += member.first;
      AppendJsonString(out, *member.second);
    }
    out += ",\"raised\":" + std::to_string(alarm.raised) + ",\"cleared\":" + std::to_string(alarm.cleared) +
           ",\"acknowledged\":" + std::to_string(alarm.acknowledged) +
           ",\"active\":" + (alarm.active ? "1" : "0") + "}";
  }
  out += "]}\n";
  return out;
}

bool AlarmBoard::FromJson(const std::string& text) {
  // Filled apart from alarms_ and swapped in at the end, so an error halfway leaves the board
  // untouched.
  std::map<std::string, Alarm> read;
  try {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    for (const auto& element : tree.get_child("alarms")) {
      const boost::property_tree::ptree& item = element.second;
      Alarm alarm;
      // Only kind is required: without it get throws and the whole text is refused. The other
      // members fall back to their defaults, a missing active to 1.
      alarm.kind = item.get<std::string>("kind");
      alarm.device = item.get<std::string>("device", "");
      alarm.cloop = item.get<std::string>("cloop", "");
      alarm.flag = item.get<std::string>("flag", "");
      alarm.text = item.get<std::string>("text", "");
      alarm.user = item.get<std::string>("user", "");
      alarm.raised = item.get<int64_t>("raised", 0);
      alarm.cleared = item.get<int64_t>("cleared", 0);
      alarm.acknowledged = item.get<int64_t>("acknowledged", 0);
      alarm.active = item.get<int>("active", 1) != 0;
      // std::move is only a cast here, so Id() still sees the full alarm; of two entries with the
      // same id the first is kept.
      read.emplace(alarm.Id(), std::move(alarm));
    }
  } catch (const std::exception&) {
    return false;
  }
  alarms_.swap(read);
  return true;
}

void AppendAlarmsJson(std::string& out, const std::vector<Alarm>& alarms) {
  out += "{\"alarms\":[";
  bool first = true;
  for (const Alarm& alarm : alarms) {
    out += first ? "{\"id\":" : ",{\"id\":";
    first = false;
    AppendJsonString(out, alarm.Id());
    // Strings by value, not pointers as in ToJson: LocalTimeText returns temporaries that would be
    // gone before the loop below reads them.
    const std::pair<const char*, std::string> members[] = {
        {",\"kind\":", alarm.kind},
        {",\"device\":", alarm.device},
        {",\"cloop\":", alarm.cloop},
        {",\"flag\":", alarm.flag},
        {",\"text\":", alarm.text},
        {",\"raised\":", LocalTimeText(alarm.raised)},
        {",\"cleared\":", LocalTimeText(alarm.cleared)},
        {",\"acknowledged\":", LocalTimeText(alarm.acknowledged)},
        {",\"user\":", alarm.user},
    };
    for (const auto& member : members) {
      out += member.first;
      AppendJsonString(out, member.second);
    }
    out += alarm.active ? ",\"active\":true}" : ",\"active\":false}";
  }
  out += "]}";
}

}  // namespace domain
