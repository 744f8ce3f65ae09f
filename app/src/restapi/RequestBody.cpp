#include "restapi/RequestBody.h"

#include <civetweb.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <cstring>

namespace restapi {

namespace {

constexpr size_t kBodyPieceSize = 1024;

}  // namespace

RequestBody::RequestBody(struct mg_connection* conn, const struct mg_request_info* info) : conn_(conn) {
  const char* encoding = mg_get_header(conn, "Transfer-Encoding");
  if (encoding != nullptr && boost::algorithm::iequals(encoding, "chunked")) {
    chunked_ = true;
  } else if (info->content_length > 0) {
    length_ = static_cast<unsigned long long>(info->content_length);
  }
}

RequestBody::End RequestBody::Read(const std::function<bool(const char*, size_t)>& sink) {
  // A client that asked to be told waits for this before it sends the body (curl gives
  // up waiting after a second, a second per upload). Reading is the sign that every
  // check before the body passed (login, rights, the announced size); a request
  // refused before is answered with its final status and never sees this.
  const char* expect = mg_get_header(conn_, "Expect");
  const struct mg_request_info* info = mg_get_request_info(conn_);
  if (expect != nullptr && boost::algorithm::iequals(expect, "100-continue") && info != nullptr &&
      info->http_version != nullptr && std::strcmp(info->http_version, "1.1") == 0 && (chunked_ || length_ > 0)) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (mg_write(conn_, kContinue, sizeof kContinue - 1) != static_cast<int>(sizeof kContinue - 1)) {
      return End::kCutShort;
    }
  }
  char piece[kBodyPieceSize];
  unsigned long long read = 0;
  while (chunked_ || read < length_) {
    const size_t wanted =
        chunked_ ? sizeof(piece) : static_cast<size_t>(std::min<unsigned long long>(sizeof(piece), length_ - read));
    const int got = mg_read(conn_, piece, wanted);
    if (got == 0 && chunked_) {
      return End::kWhole;  // civetweb answers a broken chunked body with -1
    }
    if (got <= 0) {
      return End::kCutShort;
    }
    if (!sink(piece, static_cast<size_t>(got))) {
      return End::kStopped;
    }
    read += static_cast<unsigned long long>(got);
  }
  return End::kWhole;
}

}  // namespace restapi
