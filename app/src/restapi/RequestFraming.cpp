/*
 * Walks the headers once and returns the first fault in an announced length; the clash with
 * Transfer-Encoding is judged after the loop, so the order of the headers does not matter.
 */
#include "restapi/RequestFraming.h"

#include <civetweb.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace restapi {

FramingFault JudgeFraming(const struct mg_request_info& info) {
  bool has_length = false;
  bool has_encoding = false;
  long long length = 0;
  for (int i = 0; i < info.num_headers; ++i) {
    const char* name = info.http_headers[i].name;
    const char* value = info.http_headers[i].value;
    if (name == nullptr || value == nullptr) {
      continue;
    }
    if (::strcasecmp(name, "Transfer-Encoding") == 0) {
      has_encoding = true;
      continue;
    }
    if (::strcasecmp(name, "Content-Length") != 0) {
      continue;
    }
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an ERANGE from an earlier call would otherwise
    // refuse a good length with 413.
    errno = 0;
    const long long parsed = std::strtoll(value, &end, 10);
    if (errno == ERANGE || (end != value && parsed >= 0 &&
                            static_cast<unsigned long long>(parsed) > kLargestRequestBody)) {
      return {413, "Content-Length beyond " + std::to_string(kLargestRequestBody) + " bytes"};
    }
    // Repeats that agree pass: "5" and "+5" both parse to 5, while "5" and "6" give 400.
    if (has_length && parsed != length) {
      return {400, "differing Content-Length headers"};
    }
    has_length = true;
    length = parsed;
  }
  if (has_length && has_encoding) {
    return {400, "both Content-Length and Transfer-Encoding"};
  }
  return {};
}

}  // namespace restapi
