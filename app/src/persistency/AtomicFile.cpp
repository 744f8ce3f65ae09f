#include "persistency/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    (void)::close(fd);
  }
}

}  // namespace

std::string TemporaryPathFor(const std::string& path) { return path + ".tmp"; }

void ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::string temp_path = TemporaryPathFor(path);
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw AtomicWriteError(AtomicWriteError::OPEN, errno, "cannot create " + temp_path);
  }

  auto fail = [&](AtomicWriteError::Stage stage, int error, const std::string& what) {
    (void)::unlink(temp_path.c_str());
    throw AtomicWriteError(stage, error, what);
  };

  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      (void)::close(fd);
      fail(AtomicWriteError::WRITE, error, "cannot write " + temp_path);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Without the flush a crash after the rename can leave an empty file under the
  // final name on file systems that delay allocation.
  if (::fsync(fd) != 0) {
    const int error = errno;
    (void)::close(fd);
    fail(AtomicWriteError::WRITE, error, "cannot flush " + temp_path);
  }
  if (::close(fd) != 0) {
    fail(AtomicWriteError::WRITE, errno, "cannot close " + temp_path);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    fail(AtomicWriteError::COMMIT, errno, "cannot rename " + temp_path + " to " + path);
  }
  SyncDirectory(DirectoryOf(path));
}

}  // namespace persistency
