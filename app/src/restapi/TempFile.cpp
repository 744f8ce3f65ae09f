#include "restapi/TempFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace restapi {

namespace {

const char* const kTempFileTemplate = "/tmp/ostrel.tmp.XXXXXX";

}  // namespace

TempFile::TempFile() {
  std::vector<char> path(kTempFileTemplate, kTempFileTemplate + std::strlen(kTempFileTemplate) + 1);
  fd_.Reset(::mkstemp(path.data()));
  if (fd_) {
    path_ = path.data();
  } else {
    error_ = errno;
  }
}

TempFile::~TempFile() {
  Close();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

std::string TempFile::Error() const { return std::generic_category().message(error_); }

bool TempFile::Write(const char* data, size_t size) {
  if (!util::WriteAll(fd_.Get(), data, size)) {
    error_ = errno;
    return false;
  }
  return true;
}

}  // namespace restapi
