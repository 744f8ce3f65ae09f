#include "restapi/Responses.h"

#include <civetweb.h>
#include <log4cpp/Category.hh>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remoteitf/JsonWriter.h"
#include "util/BoxCounters.h"

namespace restapi {

namespace {

// Room for the date text and its NUL ("Sun, 13 Dec 2026 10:00:00 GMT" is 29 characters).
constexpr std::size_t kHttpDateSize = 64;
// Room for a head of this handler's own: status line, its few headers, date and length.
constexpr std::size_t kHeadRoom = 256;

// Decimal digits of value appended to text, without a temporary string.
template <typename Integer>
void AppendDecimal(std::string& text, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  text.append(digits, static_cast<std::size_t>(end - digits));
}

const char* ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I am a teapot";
    case 419: return "Authentication Timeout";
    case 422: return "Unproccessable entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version not supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: break;
  }
  if (code >= 100 && code <= 199) return "Information";
  if (code >= 200 && code <= 299) return "Success";
  if (code >= 300 && code <= 399) return "Redirection";
  if (code >= 400 && code <= 499) return "Client Error";
  if (code >= 500 && code <= 599) return "Server Error";
  return "";
}

}  // namespace

std::string HTTPResponseCodeString(int code) { return ReasonPhrase(code); }

namespace {

// Day and month names are fixed English words, so no locale (process-wide or
// per thread) is consulted and concurrent calls cannot disturb each other.
// Formatted once per second: every response carries the date, and formatting it
// cost a tenth of a small GET's instructions. One memo for all web-server workers
// (a worker of its own would format it anew on most of its requests).
void CopyHTTPDate(char (&out)[kHttpDateSize]) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static std::mutex memo_mutex;
  static std::time_t memo_second = -1;     // guarded by memo_mutex
  static char memo_text[kHttpDateSize];    // guarded by memo_mutex
  const std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> lock(memo_mutex);
  if (now != memo_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::snprintf(memo_text, sizeof(memo_text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                  utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    memo_second = now;
  }
  std::memcpy(out, memo_text, sizeof(out));
}

}  // namespace

std::string HTTPDate() {
  char text[kHttpDateSize];
  CopyHTTPDate(text);
  return text;
}

namespace {

// One node as the API has always written it: a node without children is its
// value; a node whose children all have empty keys is an array; any other is an
// object. A node with both a value and children has no JSON form.
void WriteNode(remoteitf::JsonWriter& out, const boost::property_tree::ptree& node) {
  if (node.empty()) {
    out.String(node.data());
    return;
  }
  if (!node.data().empty()) {
    BOOST_PROPERTY_TREE_THROW(boost::property_tree::json_parser::json_parser_error(
        "ptree contains data that cannot be represented in JSON format", "", 0));
  }
  const bool array = std::all_of(node.begin(), node.end(), [](const auto& child) { return child.first.empty(); });
  if (array) {
    out.BeginArray();
    for (const auto& child : node) {
      WriteNode(out, child.second);
    }
    out.EndArray();
  } else {
    out.BeginObject();
    for (const auto& child : node) {
      out.Key(child.first);
      WriteNode(out, child.second);
    }
    out.EndObject();
  }
}

}  // namespace

std::string PTreeToJSON(const boost::property_tree::ptree& tree) {
  if (tree.empty()) {
    return "[]";
  }
  remoteitf::JsonWriter out;
  WriteNode(out, tree);
  return out.Release();
}

void WriteResponse(log4cpp::Category& log, struct mg_connection* conn, int code, const HeaderField* first,
                   const HeaderField* last, std::string_view body) {
  const struct mg_request_info* info = mg_get_request_info(conn);
  const char* addr = info ? info->remote_addr : "";
  const int port = info ? info->remote_port : 0;
  util::Counters().CountRequest(info ? info->request_method : nullptr, code);
  const char* const phrase = ReasonPhrase(code);
  // One check for both lines: every answer passes here.
  const bool debug = log.isDebugEnabled();
  if (debug) {
    log.debug("REST API [%s:%d] --> %d %s", addr, port, code, phrase);
  }

  // One buffer for head and body, appended piece by piece: a large body is copied
  // once, and a small answer's head costs no temporary strings.
  std::string message;
  message.reserve(kHeadRoom + body.size());
  message.append("HTTP/1.1 ");
  AppendDecimal(message, code);
  message.append(1, ' ').append(phrase).append("\r\n");
  bool has_date = false;
  bool has_length = false;
  for (const HeaderField* header = first; header != last; ++header) {
    message.append(header->name).append(": ").append(header->value).append("\r\n");
    has_date = has_date || std::strcmp(header->name, "Date") == 0;
    has_length = has_length || std::strcmp(header->name, "Content-Length") == 0;
  }
  if (!has_date) {
    char date[kHttpDateSize];
    CopyHTTPDate(date);
    message.append("Date: ").append(date).append("\r\n");
  }
  if (!body.empty() && !has_length) {
    message.append("Content-Length: ");
    AppendDecimal(message, body.size());
    message.append("\r\n");
  }
  message.append("\r\n").append(body);
  if (debug) {
    log.debug("REST API [%s:%d] --> %d chars", addr, port, static_cast<int>(message.size()));
  }

  const int written = mg_write(conn, message.data(), message.size());
  if (written < 0) {
    throw std::runtime_error("Civetweb error");
  }
  if (written == 0) {
    throw std::runtime_error("Connection closed");
  }
}

}  // namespace restapi
