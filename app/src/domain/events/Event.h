#pragma once
// One entry of the box's event log, and its two written forms: the line of the log
// file (JSON, times as seconds since 1970) and the REST answers (JSON and CSV, times
// as the box's local time, as every other page of the API shows them).

#include <cstdint>
#include <string>
#include <string_view>

namespace domain {

struct Event {
  uint64_t seq = 0;   // one more than the one before; never reused, also across restarts
  int64_t time = 0;   // seconds since 1970 (the wall clock when it was recorded)
  std::string kind;   // "device_lost", "settings_changed", ...
  std::string device;  // "" where it does not apply, as the three below
  std::string cloop;
  std::string flag;
  std::string user;
  std::string text;  // a complete sentence for operators
};

// "YYYY-MM-DD HH:MM:SS" in the box's local time; "" for 0.
std::string LocalTimeText(int64_t seconds);

// The line of the log file, without the line feed.
std::string EventFileLine(const Event& event);
// Reads a line that EventFileLine wrote; false (event unspecified) for anything else,
// such as the torn last line of a write cut short.
bool ParseEventFileLine(std::string_view line, Event* event);

// One element of the events answer, and one CSV record with its line feed.
void AppendEventJson(std::string& out, const Event& event);
void AppendEventCsv(std::string& out, const Event& event);
// The CSV answer's first line, with its line feed.
extern const char kEventCsvHeader[];

// A JSON string literal of text, quotes included; control characters as \u00XX.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace domain
