#pragma once
// Whether the framing of a request's body is beyond doubt, judged before anything
// reads the body.

#include <string>

struct mg_request_info;

namespace restapi {

// No request body is larger than this: ten times the largest file the box takes (an
// update image of 100 MiB). A larger announced length is refused at once instead of
// being read until the request timeout.
constexpr unsigned long long kLargestRequestBody = 1024ull * 1024 * 1024;

// Why a request is refused before its body is read: status 0 when it is not.
struct FramingFault {
  int status = 0;
  std::string why;
};

// Two Content-Length headers with different values (or one beside Transfer-Encoding)
// are refused with 400: civetweb would take the first, and a proxy in front that
// takes another would read the rest of this body as the next request. A length beyond
// kLargestRequestBody, or too large to be a number at all, is refused with 413.
// Lengths are read as civetweb reads them (leading blanks and a sign allowed).
FramingFault JudgeFraming(const struct mg_request_info& info);

}  // namespace restapi
