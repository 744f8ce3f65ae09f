#pragma once

#include <cstddef>
#include <functional>

struct mg_connection;
struct mg_request_info;

namespace restapi {

// The body of one request as the web server hands it over. How it is delimited:
// its announced length, or chunks up to the end marker (the web server decodes
// them). A request with neither has no body, as HTTP/1.1 has it.
//
// Threads: lives on the stack of the worker thread of that request.
class RequestBody {
 public:
  enum class End {
    kWhole,     // every announced byte, or the chunked body up to its end marker
    kCutShort,  // the client closed, reset or stalled past the request timeout first
    kStopped,   // the sink refused a piece
  };

  RequestBody(struct mg_connection* conn, const struct mg_request_info* info);

  bool Chunked() const { return chunked_; }
  // The announced length; 0 when chunked.
  unsigned long long Length() const { return length_; }

  // Hands the body to sink piece by piece; sink returns false to stop reading. First
  // answers "100 Continue" when the client expects it. Called once per request.
  End Read(const std::function<bool(const char*, size_t)>& sink);

 private:
  struct mg_connection* conn_;
  bool chunked_ = false;
  unsigned long long length_ = 0;
};

}  // namespace restapi
