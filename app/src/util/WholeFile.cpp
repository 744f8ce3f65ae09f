/*
 * Appends a file to a string in pieces of up to 4096 bytes until read returns 0, without asking
 * its size first.
 */
#include "util/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/FileDescriptor.h"

namespace util {

bool ReadWholeFile(const std::string& path, std::string& text) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return true;
    } else if (errno != EINTR) {
      // After EINTR the loop reads again: the signal came before any byte was transferred.
      return false;
    }
  }
}

}  // namespace util
