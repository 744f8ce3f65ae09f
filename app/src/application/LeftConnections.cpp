#include "application/LeftConnections.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The local port of a connected (not listening) TCP socket; 0 for anything else.
int ConnectedLocalPort(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return 0;
  }
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
    return 0;
  }
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 0) {
    return 0;
  }
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

}  // namespace

std::size_t CloseLeftConnections(const std::vector<int>& ports) {
  if (ports.empty()) {
    return 0;
  }
  // Listed first, closed after: the listing's own descriptor is among them.
  std::vector<int> found;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return 0;
  }
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) {
      found.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(listing);
  std::size_t closed = 0;
  for (int fd : found) {
    const int port = ConnectedLocalPort(fd);
    if (port != 0 && std::find(ports.begin(), ports.end(), port) != ports.end() && ::close(fd) == 0) {
      ++closed;
    }
  }
  return closed;
}
