#include "persistency/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "util/FileDescriptor.h"

namespace persistency {

namespace {

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

// Makes the rename itself durable. Some file systems cannot sync a directory; the file
// is in place by then either way, so this stays best effort.
void SyncDirectory(const std::string& dir) {
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    (void)::fsync(fd.Get());
  }
}

}  // namespace

std::string TemporaryPathFor(const std::string& path) { return path + ".tmp"; }

void ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::string temp_path = TemporaryPathFor(path);
  util::UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    throw AtomicWriteError(AtomicWriteError::OPEN, errno, "cannot create " + temp_path);
  }

  auto fail = [&](AtomicWriteError::Stage stage, int error, const std::string& what) {
    fd.Reset();
    (void)::unlink(temp_path.c_str());
    throw AtomicWriteError(stage, error, what);
  };

  if (!util::WriteAll(fd.Get(), content.data(), content.size())) {
    fail(AtomicWriteError::WRITE, errno, "cannot write " + temp_path);
  }
  // Without the flush a crash after the rename can leave an empty file under the
  // final name on file systems that delay allocation.
  if (::fsync(fd.Get()) != 0) {
    fail(AtomicWriteError::WRITE, errno, "cannot flush " + temp_path);
  }
  // The close's own result counts: some file systems report a failed write only here.
  if (::close(fd.Release()) != 0) {
    fail(AtomicWriteError::WRITE, errno, "cannot close " + temp_path);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    fail(AtomicWriteError::COMMIT, errno, "cannot rename " + temp_path + " to " + path);
  }
  SyncDirectory(DirectoryOf(path));
}

}  // namespace persistency
