/*
 * Runs the file-system checks first, so that only a readable, non-empty regular file reaches the
 * PEM check, a function found by name at run time.
 */
#include "restapi/HttpsCertificate.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace restapi {

namespace {

using PemCheck = int (*)(const char* path, char* reason, std::size_t reason_size);
const char* const kPemCheckSymbol = "ostrel_check_pem_file";

std::string SystemError(int error) { return std::generic_category().message(error); }

}  // namespace

std::string HttpsCertificate::Problem(const std::string& path) {
  // The system's words for a missing, empty or unreadable file: OpenSSL's would be
  // "no start line" for all three.
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &info) != 0) {
    return SystemError(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return "it is not a regular file";
  }
  if (info.st_size == 0) {
    return "the file is empty";
  }
  if (::access(path.c_str(), R_OK) != 0) {
    return SystemError(errno);
  }
  // Looked up on each call, so this code links without the HTTPS library. Nothing verifies the
  // cast: PemCheck must match the signature of the exported function.
  const auto check = reinterpret_cast<PemCheck>(::dlsym(RTLD_DEFAULT, kPemCheckSymbol));
  if (check == nullptr) {
    return std::string("the HTTPS library offers no check (") + kPemCheckSymbol + ")";
  }
  char reason[256] = {};
  return check(path.c_str(), reason, sizeof reason) == 1 ? std::string() : std::string(reason);
}

}  // namespace restapi
