#pragma once
// The alarms: conditions that need an operator, each with the time it was raised, the
// time it cleared, and when and by whom it was acknowledged. An alarm stays on the
// board until it has both cleared and been acknowledged; raised again while it waits
// for its acknowledgement, it is active again and keeps its place.
//
// Threads: none of its own; the owner (EventCenter) serialises every call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace domain {

struct Alarm {
  std::string kind;  // device_lost, bus_silent, can_failed, loop_fault, error_new
  std::string device;
  std::string cloop;
  std::string flag;
  std::string text;
  int64_t raised = 0;  // seconds since 1970; 0: not (yet) set, as the two below
  int64_t cleared = 0;
  int64_t acknowledged = 0;
  std::string user;  // who acknowledged it ("" without login)
  bool active = true;

  // kind/device/cloop/flag without the empty parts: "bus_silent", "loop_fault/5/0/RTemp_Err".
  std::string Id() const;
};

class AlarmBoard {
 public:
  // True when the alarm was not active before (newly raised, or raised again).
  bool Raise(const Alarm& alarm, int64_t now);
  // True when the alarm with id was active.
  bool Clear(const std::string& id, int64_t now);
  // Acknowledges the alarm with id, or every one not acknowledged yet for "all":
  // the number acknowledged; -1 for an id that is not on the board.
  int Acknowledge(const std::string& id, const std::string& user, int64_t now);
  // Takes off the alarms of kind raised at or after since that wait for an
  // acknowledgement (the devices lost with a silent bus): their ids.
  std::vector<std::string> Withdraw(const std::string& kind, int64_t since);

  bool IsActive(const std::string& id) const;
  // Newest raised first.
  std::vector<Alarm> List() const;
  std::size_t Unacknowledged() const;

  // The board as a JSON document, and back; FromJson keeps the board as it was and
  // returns false for a text it cannot read.
  std::string ToJson() const;
  bool FromJson(const std::string& text);

 private:
  // Takes the alarm off when it has cleared and been acknowledged.
  void Settle(std::map<std::string, Alarm>::iterator it);

  std::map<std::string, Alarm> alarms_;
};

// The answer of the alarms node.
void AppendAlarmsJson(std::string& out, const std::vector<Alarm>& alarms);

}  // namespace domain
