// The HTTP response writer of RESTRequestHandler and the JSON and HTTP text helpers.

#include <civetweb.h>
#include <log4cpp/Category.hh>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "remoteitf/JsonWriter.h"
#include "restapi/RESTRequestHandler.h"
#include "util/BoxCounters.h"

namespace restapi {

namespace {

const char* const kTextPlain = "text/plain; charset=UTF-8";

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

// Day and month names are fixed English words, so no locale (process-wide or
// per thread) is consulted and concurrent calls cannot disturb each other.
// Formatted once per second: every response carries the date, and formatting it
// cost a tenth of a small GET's instructions. One memo for all web-server workers
// (a worker of its own would format it anew on most of its requests).
std::string HTTPDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static std::mutex memo_mutex;
  static std::time_t memo_second = -1;  // guarded by memo_mutex
  static char memo_text[64];            // guarded by memo_mutex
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
  return memo_text;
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

void RESTRequestHandler::SendResponse(struct mg_connection* conn, int code, const Headers& headers,
                                      const std::string& body) {
  const struct mg_request_info* info = mg_get_request_info(conn);
  const char* addr = info ? info->remote_addr : "";
  const int port = info ? info->remote_port : 0;
  util::Counters().CountRequest(info ? info->request_method : nullptr, code);
  const std::string phrase = HTTPResponseCodeString(code);
  const bool debug = logger_.isDebugEnabled();
  if (debug) {
    logger_.debug("REST API [%s:%d] --> %d %s", addr, port, code, phrase.c_str());
  }

  // One buffer for head and body: a large body is copied once, not once per growth.
  std::string message;
  message.reserve(256 + body.size());
  message += "HTTP/1.1 ";
  message += std::to_string(code);
  message += ' ';
  message += phrase;
  message += "\r\n";
  for (const auto& header : headers) {
    message += header.first + ": " + header.second + "\r\n";
  }
  if (headers.count("Date") == 0) {
    message += "Date: " + HTTPDate() + "\r\n";
  }
  if (!body.empty() && headers.count("Content-Length") == 0) {
    message += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  message += "\r\n";
  message += body;
  if (debug) {
    logger_.debug("REST API [%s:%d] --> %d chars", addr, port, static_cast<int>(message.size()));
  }

  const int written = mg_write(conn, message.data(), message.size());
  if (written < 0) {
    throw std::runtime_error("Civetweb error");
  }
  if (written == 0) {
    throw std::runtime_error("Connection closed");
  }
}

void RESTRequestHandler::SendDataResponse(struct mg_connection* conn,
                                          const boost::property_tree::ptree& tree) {
  SendJsonResponse(conn, PTreeToJSON(tree));
}

void RESTRequestHandler::SendJsonResponse(struct mg_connection* conn, const std::string& json) {
  SendResponse(conn, 200, {{"Content-Type", "application/json; charset=UTF-8"}}, json);
}

void RESTRequestHandler::SendFileResponse(struct mg_connection* conn, const std::string& path) {
  // civetweb answers with the file itself; counted as a success.
  const struct mg_request_info* info = mg_get_request_info(conn);
  util::Counters().CountRequest(info ? info->request_method : nullptr, 200);
  mg_send_file(conn, path.c_str());
}

void RESTRequestHandler::SendCreatedResponse(struct mg_connection* conn) {
  SendResponse(conn, 201, {{"Connection", "close"}, {"Content-Type", kTextPlain}}, "");
}

void RESTRequestHandler::SendDeletedResponse(struct mg_connection* conn) {
  SendResponse(conn, 204, {{"Connection", "close"}, {"Content-Type", kTextPlain}}, "");
}

void RESTRequestHandler::SendBadRequestResponse(struct mg_connection* conn) {
  SendResponse(conn, 400, {{"Connection", "close"}, {"Content-Type", kTextPlain}}, "Bad Request");
}

void RESTRequestHandler::SendExecutionFailedResponse(struct mg_connection* conn) {
  SendResponse(conn, 400, {{"Connection", "close"}, {"Content-Type", kTextPlain}}, "Bad Request");
}

void RESTRequestHandler::SendNotFoundResponse(struct mg_connection* conn) {
  SendResponse(conn, 404, {{"Connection", "close"}, {"Content-Type", kTextPlain}}, "Not Found");
}

void RESTRequestHandler::SendInternalServerErrorResponse(struct mg_connection* conn) {
  SendResponse(conn, 500, {{"Connection", "close"}, {"Content-Type", kTextPlain}},
               "Internal Server Error");
}

void RESTRequestHandler::SendNotImplementedResponse(struct mg_connection* conn) {
  SendResponse(conn, 501, {{"Connection", "close"}, {"Content-Type", kTextPlain}},
               "Not Implemented");
}

void RESTRequestHandler::SendGatewayTimeoutResponse(struct mg_connection* conn) {
  SendResponse(conn, 504, {{"Connection", "close"}, {"Content-Type", kTextPlain}}, "Gateway Time-out");
}

}  // namespace restapi
