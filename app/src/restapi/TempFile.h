#pragma once

#include <cstddef>
#include <string>

#include "util/FileDescriptor.h"

namespace restapi {

// The upload of one PUT: a private file that is removed when the request ends,
// however it ends.
//
// Threads: owned by the worker thread of that request.
class TempFile {
 public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool IsOpen() const { return fd_.Valid(); }
  std::string Error() const;
  // The errno of the failure Error() describes; 0 when none.
  int ErrorNumber() const { return error_; }
  const std::string& Path() const { return path_; }

  // True when all bytes reached the file.
  bool Write(const char* data, size_t size);

  void Close() { fd_.Reset(); }

 private:
  util::UniqueFd fd_;
  int error_ = 0;
  std::string path_;
};

}  // namespace restapi
