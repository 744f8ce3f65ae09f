/*
 * Turns an Event into text for the log file and for the REST answers, and reads the file form
 * back. Both JSON forms share AppendNamedMembers and differ only in how they write the time:
 * EventFileLine keeps the number that ParseEventFileLine needs, AppendEventJson writes local time.
 * Strings pass through AppendJsonString or AppendCsvField, which do the quoting.
 */
#include "domain/events/Event.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ctime>
#include <exception>
#include <sstream>

#include "util/LocalTime.h"

namespace domain {

// The column order must match AppendEventCsv, where user comes before text, unlike in the JSON
// forms.
const char kEventCsvHeader[] = "seq,time,kind,device,cloop,flag,user,text\n";

std::string LocalTimeText(int64_t seconds) {
  return seconds == 0 ? std::string() : util::LocalTimeText(static_cast<std::time_t>(seconds));
}

void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

namespace {

// The members both JSON forms share, after seq and time.
void AppendNamedMembers(std::string& out, const Event& event) {
  const std::pair<const char*, const std::string*> members[] = {
      {",\"kind\":", &event.kind}, {",\"device\":", &event.device}, {",\"cloop\":", &event.cloop},
      {",\"flag\":", &event.flag}, {",\"text\":", &event.text},     {",\"user\":", &event.user},
  };
  for (const auto& member : members) {
    out += member.first;
    AppendJsonString(out, *member.second);
  }
}

void AppendCsvField(std::string& out, const std::string& text) {
  // Quotes are added only where a separator, quote or line break needs them; inner quotes are
  // doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
}

}  // namespace

std::string EventFileLine(const Event& event) {
  std::string line = "{\"seq\":" + std::to_string(event.seq) + ",\"time\":" + std::to_string(event.time);
  AppendNamedMembers(line, event);
  line += '}';
  return line;
}

bool ParseEventFileLine(std::string_view line, Event* event) {
  // A line cut short usually lacks its closing brace and is refused here without the cost of
  // parsing.
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') {
    return false;
  }
  try {
    std::istringstream in{std::string(line)};
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    // seq, time and kind have no default, so get throws when one is missing or unreadable; the
    // rest become empty.
    event->seq = tree.get<uint64_t>("seq");
    event->time = tree.get<int64_t>("time");
    event->kind = tree.get<std::string>("kind");
    event->device = tree.get<std::string>("device", "");
    event->cloop = tree.get<std::string>("cloop", "");
    event->flag = tree.get<std::string>("flag", "");
    event->text = tree.get<std::string>("text", "");
    event->user = tree.get<std::string>("user", "");
    return event->seq != 0 && !event->kind.empty();
  } catch (const std::exception&) {
    return false;
  }
}

void AppendEventJson(std::string& out, const Event& event) {
  out += "{\"seq\":" + std::to_string(event.seq) + ",\"time\":";
  AppendJsonString(out, LocalTimeText(event.time));
  AppendNamedMembers(out, event);
  out += '}';
}

void AppendEventCsv(std::string& out, const Event& event) {
  out += std::to_string(event.seq);
  out += ',';
  out += LocalTimeText(event.time);
  for (const std::string* field : {&event.kind, &event.device, &event.cloop, &event.flag, &event.user, &event.text}) {
    out += ',';
    AppendCsvField(out, *field);
  }
  out += '\n';
}

}  // namespace domain
