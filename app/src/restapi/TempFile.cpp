#include "restapi/TempFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace restapi {

const char* const TempFile::kDirectory = "/tmp";

namespace {

const char kPrefix[] = "ostrel.tmp.";
const char kRandomPart[] = "XXXXXX";
// mkstemp's alphabet for the random part.
const char kRandomCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsUploadName(const char* name) {
  const std::size_t prefix = sizeof kPrefix - 1;
  const std::size_t random = sizeof kRandomPart - 1;
  return std::strlen(name) == prefix + random && std::strncmp(name, kPrefix, prefix) == 0 &&
         std::strspn(name + prefix, kRandomCharacters) == random;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A clean-up in another process may open a file between its creation and its lock
// and remove it: the name then no longer leads to the descriptor, and a fresh file
// is taken. Three tries are plenty for a window of a few microseconds.
const int kCreateTries = 3;

}  // namespace

TempFile::TempFile(const std::string& directory) {
  const std::string name_template = directory + "/" + kPrefix + kRandomPart;
  for (int attempt = 0; attempt < kCreateTries && !fd_; ++attempt) {
    std::vector<char> path(name_template.begin(), name_template.end());
    path.push_back('\0');
    util::UniqueFd fd(::mkstemp(path.data()));
    if (!fd) {
      error_ = errno;
      return;
    }
    // A fresh file is locked by nobody but a clean-up that is about to remove it.
    if (::flock(fd.Get(), LOCK_EX) != 0) {
      error_ = errno;
      ::unlink(path.data());
      return;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.Get(), &opened) != 0 || ::lstat(path.data(), &named) != 0 || !SameFile(opened, named)) {
      error_ = ENOENT;
      continue;
    }
    lock_.Reset(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!lock_) {
      error_ = errno;
      ::unlink(path.data());
      return;
    }
    path_ = path.data();
    fd_ = std::move(fd);
  }
}

TempFile::~TempFile() {
  Close();
  // Removed before the lock goes, so that no clean-up finds it unlocked.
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

TempFile::Removed TempFile::RemoveLeftovers(const std::string& directory) {
  Removed removed;
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return removed;
  }
  // fdopendir owns dir_fd from here; closedir closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), ::closedir);
  if (!dir) {
    ::close(dir_fd);
    return removed;
  }
  const uid_t user = ::geteuid();
  while (const struct dirent* entry = ::readdir(dir.get())) {
    if (!IsUploadName(entry->d_name)) {
      continue;
    }
    struct stat named {};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != user) {
      continue;
    }
    // O_NOFOLLOW and the same inode: the name was not swapped for a link meanwhile.
    util::UniqueFd file(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.Get(), &opened) != 0 || !SameFile(opened, named) ||
        ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
      continue;  // gone, replaced, or the upload of a living process
    }
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed.files;
      removed.bytes += static_cast<unsigned long long>(opened.st_size);
    }
  }
  return removed;
}

}  // namespace restapi
