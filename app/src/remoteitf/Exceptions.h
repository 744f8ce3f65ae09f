#pragma once
// Exceptions a resource operation throws to a remote caller; the REST handler
// maps the class to an HTTP status.

#include <chrono>
#include <string>
#include <utility>

#include "remoteitf/Generic.h"

namespace remoteitf {

#define OSTREL_DECLARE_EXCEPTION(Name, Base)                                    \
  class Name : public Base {                                                     \
   public:                                                                       \
    Name(int code, std::string message, ::generic::SourceInfo source_info)       \
        : Base(code, std::move(message), std::move(source_info)) {}              \
    ~Name() override = default;                                                  \
  }

OSTREL_DECLARE_EXCEPTION(Exception, ::generic::Exception);
OSTREL_DECLARE_EXCEPTION(NotImplemented, Exception);
OSTREL_DECLARE_EXCEPTION(NotFound, Exception);
// An item that a request's fields name (not its path) does not exist: the client's 404.
OSTREL_DECLARE_EXCEPTION(UnknownItem, NotFound);
OSTREL_DECLARE_EXCEPTION(InvalidArgument, Exception);
OSTREL_DECLARE_EXCEPTION(AlreadyExists, Exception);
OSTREL_DECLARE_EXCEPTION(ExecutionFailed, Exception);
// A device on the field bus did not answer (in time, or at all).
OSTREL_DECLARE_EXCEPTION(NoAnswer, Exception);

#undef OSTREL_DECLARE_EXCEPTION

// The field bus was not free in time: the request was not sent, and will not be, so
// the caller may repeat it as it is, best after retry_after.
class BusBusy : public Exception {
 public:
  BusBusy(int code, std::string message, ::generic::SourceInfo source_info, std::chrono::seconds retry_after)
      : Exception(code, std::move(message), std::move(source_info)), retry_after_(retry_after) {}
  ~BusBusy() override = default;

  std::chrono::seconds RetryAfter() const { return retry_after_; }

 private:
  std::chrono::seconds retry_after_;
};

}  // namespace remoteitf
