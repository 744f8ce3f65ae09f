// gmtime() for a process that runs civetweb on many threads.
//
// Debian's civetweb is built without REENTRANT_TIME: it formats the Date and
// Last-Modified headers of its own answers (the browser app's files, its error pages)
// with gmtime(), whose one static result every thread shares. Two workers answering
// in the same instant could send each other's time; ThreadSanitizer reports the race.
// Defined in the executable, this gmtime() comes first in the lookup of every shared
// library, before the C library's and a sanitizer's interceptor, so civetweb's calls
// land here; each thread gets a result of its own, which is all the contract of
// gmtime() promises a caller (valid until that thread's next call). The alternatives
// fall short: the handlers' own Date headers (Responses.h) already use gmtime_r(),
// but civetweb's static files would still call gmtime(), and no lock of ours can
// surround calls made inside civetweb.
//
// Linked as an object library into the server and into the tests that run civetweb
// with several workers: only an object of the executable itself takes precedence.

#include <time.h>

extern "C" struct tm* gmtime(const time_t* when) noexcept {
  thread_local struct tm result;
  return gmtime_r(when, &result);
}
