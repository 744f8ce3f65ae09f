#pragma once
// The HTTP answers of the API: one response written with one call, and the JSON
// and HTTP texts they are made of.

#include <boost/property_tree/ptree_fwd.hpp>
#include <string>
#include <string_view>

struct mg_connection;

namespace log4cpp {
class Category;
}

namespace restapi {

// Reason phrase of an HTTP status code (class phrase for unlisted codes, empty
// outside 100..599).
std::string HTTPResponseCodeString(int code);

// Current time as an HTTP Date header value ("Sun, 13 Dec 2026 10:00:00 GMT").
std::string HTTPDate();

// Bare JSON of a result tree: an object, or an array when all top-level keys
// are empty; "[]" for a tree without children. String values are never altered,
// except that bytes which are not UTF-8 become U+FFFD (util::ReplaceInvalidUtf8).
std::string PTreeToJSON(const boost::property_tree::ptree& tree);

// A header line of an answer the handler writes: texts of its own or of a Headers map.
struct HeaderField {
  const char* name;
  const char* value;
};

// RESTRequestHandler::SendResponse for headers [first, last) already in ascending
// order of their names: status line, those headers, then Date and (with a body)
// Content-Length unless given, with one write call. The answer is counted and
// logged to log (debug). Throws std::runtime_error when the connection cannot
// take it.
void WriteResponse(log4cpp::Category& log, struct mg_connection* conn, int code, const HeaderField* first,
                   const HeaderField* last, std::string_view body);

}  // namespace restapi
