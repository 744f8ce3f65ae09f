#pragma once

#include <cstddef>
#include <string>

#include "util/FileDescriptor.h"

namespace restapi {

// The upload of one PUT: a private file that is removed when the request ends,
// however it ends.
//
// A process that is killed (SIGKILL, power loss) cannot remove its files; the next
// one does, in RemoveLeftovers. Telling a leftover from the upload of a live process
// (the board sandbox and the tests share /tmp between servers) needs no clock and no
// list of processes: each file carries an exclusive flock(2) for as long as its
// object lives, and the kernel drops it with the process.
//
// Threads: owned by the worker thread of that request.
class TempFile {
 public:
  // Where uploads go: /tmp, which the service's unit makes private to it (PrivateTmp).
  static const char* const kDirectory;

  explicit TempFile(const std::string& directory = kDirectory);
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

  // Ends writing; the file and its lock stay until the object goes.
  void Close() { fd_.Reset(); }

  struct Removed {
    std::size_t files = 0;
    unsigned long long bytes = 0;
  };
  // Removes the upload files in directory that no living TempFile holds: regular
  // files named as this class names them and owned by this process's user. Symbolic
  // links, other names and other users' files stay; nothing is followed.
  static Removed RemoveLeftovers(const std::string& directory = kDirectory);

 private:
  util::UniqueFd fd_;
  // The same open file as fd_, holding its lock until the file is removed.
  util::UniqueFd lock_;
  int error_ = 0;
  std::string path_;
};

}  // namespace restapi
