#pragma once
// Exceptions a resource operation throws to a remote caller; the REST handler
// maps the class to an HTTP status.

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
OSTREL_DECLARE_EXCEPTION(InvalidArgument, Exception);
OSTREL_DECLARE_EXCEPTION(AlreadyExists, Exception);
OSTREL_DECLARE_EXCEPTION(ExecutionFailed, Exception);
// A device on the field bus did not answer (in time, or at all).
OSTREL_DECLARE_EXCEPTION(NoAnswer, Exception);

#undef OSTREL_DECLARE_EXCEPTION

}  // namespace remoteitf
