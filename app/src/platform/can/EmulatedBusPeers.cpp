/*
 * Keeps one node's list of the other nodes in a bus directory and sends CAN frames to them.
 * Refresh matches the list to the socket files present, SendToAll walks it, and SendToPeer
 * connects a socket on first use and keeps it for later datagrams. A GONE result removes both the
 * socket file and the list entry; DROPPED loses only that datagram. Nothing here locks, so calls
 * must not overlap. Join has to come before the first Refresh, or the node's own file would be
 * listed as a peer.
 */
#include "platform/can/EmulatedBusPeers.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <log4cpp/Category.hh>
#include <unordered_set>
#include <utility>

#include "util/Log.h"

namespace platform {
namespace canio {

namespace {

constexpr std::size_t kSocketSuffixLength = sizeof(EmulatedBusPeers::kSocketSuffix) - 1;
// Without inotify, new and departed nodes are noticed this often at most.
constexpr auto kRescanInterval = std::chrono::milliseconds(100);
// A socket file that refuses connections is only taken for a dead node's
// leftover once it is this old: a node that binds directly under its final
// name is briefly visible before it accepts datagrams.
constexpr time_t kStaleSocketAgeSeconds = 2;
constexpr std::size_t kFrameBytes = sizeof(struct can_frame);

bool EndsWithSocketSuffix(const char* name) {
  const std::size_t length = std::strlen(name);
  // The length test keeps the subtraction below from wrapping and rejects a bare ".sock"; "a.sock"
  // is compared from offset 1.
  return length > kSocketSuffixLength &&
         std::strcmp(name + length - kSocketSuffixLength, EmulatedBusPeers::kSocketSuffix) == 0;
}

bool PeerIsGone(int error_number) {
  return error_number == ECONNREFUSED || error_number == ENOENT || error_number == ENOTCONN ||
         error_number == ECONNRESET || error_number == EPIPE;
}

}  // namespace

bool EmulatedBusPeers::MakeAddress(const std::string& path, struct sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The terminating null is copied too, so with Linux's 108-byte sun_path a path of 107 characters
  // fits and one of 108 is refused.
  if (path.size() >= sizeof(address->sun_path)) {
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

EmulatedBusPeers::EmulatedBusPeers(log4cpp::Category& log, const std::string& bus_dir)
    : log_(log), bus_dir_(bus_dir) {}

void EmulatedBusPeers::Join(const std::string& own_name) {
  own_name_ = own_name;
  inotify_fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_fd_ &&
      ::inotify_add_watch(inotify_fd_.Get(), bus_dir_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    // Resetting the descriptor can overwrite errno, which the warning below still prints.
    const int err = errno;
    inotify_fd_.Reset();
    errno = err;
  }
  if (!inotify_fd_) {
    OSTREL_LOG(log_, log4cpp::Priority::WARN,
               "Open: Cannot watch '" << bus_dir_ << "' (" << std::strerror(errno)
                                      << "), looking for other nodes periodically");
  }
  // Nodes that were there before the watch raise no event, so the first Refresh must scan
  // regardless.
  dirty_ = true;
}

void EmulatedBusPeers::Leave() {
  peers_.clear();
  inotify_fd_.Reset();
}

void EmulatedBusPeers::SendToAll(const struct can_frame* frames, std::size_t count, Clock::time_point deadline) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    // The deadline is one point in time for the whole round: if one full peer uses 30 of 50 ms,
    // the next has 20 left.
    if (SendToPeer(*it, frames, count, deadline) == SendResult::GONE) {
      RemovePeer(it);
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool EmulatedBusPeers::Refresh(int* error_number) {
  bool dirty = dirty_;
  if (inotify_fd_) {
    // Only whether anything changed matters, not what.
    alignas(struct inotify_event) char events[4096];
    // The descriptor is non-blocking, so the loop ends once the pending events are drained.
    while (::read(inotify_fd_.Get(), events, sizeof(events)) > 0) {
      dirty = true;
    }
  } else if (Clock::now() - last_scan_ >= kRescanInterval) {
    dirty = true;
  }
  if (!dirty) {
    return true;
  }

  DIR* dir = ::opendir(bus_dir_.c_str());
  if (dir == nullptr) {
    *error_number = errno;
    return false;
  }
  std::unordered_set<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (EndsWithSocketSuffix(entry->d_name) && own_name_ != entry->d_name) {
      names.insert(entry->d_name);
    }
  }
  ::closedir(dir);

  for (auto it = peers_.begin(); it != peers_.end();) {
    // Erasing also takes known names out of the set, leaving only new ones. With peers A and B and
    // files B and C, A goes, B keeps its socket and flags, and C is added below.
    if (names.erase(it->name) == 0) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& name : names) {
    Peer peer;
    peer.name = name;
    peers_.push_back(std::move(peer));
  }
  dirty_ = false;
  last_scan_ = Clock::now();
  return true;
}

EmulatedBusPeers::SendResult EmulatedBusPeers::SendToPeer(Peer& peer, const struct can_frame* frames,
                                                          std::size_t count, Clock::time_point deadline) {
  if (peer.unusable) {
    return SendResult::DROPPED;
  }
  const std::string path = bus_dir_ + "/" + peer.name;
  if (!peer.fd) {
    struct sockaddr_un address;
    // Stands when MakeAddress fails, since no system call has set errno then.
    int err = ENAMETOOLONG;
    util::UniqueFd fd;
    if (MakeAddress(path, &address)) {
      fd.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      err = errno;
      if (fd && ::connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) < 0) {
        err = errno;
        fd.Reset();
      }
    }
    if (!fd) {
      if (err == ENOENT) {
        return SendResult::GONE;
      }
      if (err == ECONNREFUSED) {
        struct stat info;
        // A file 1 second old is spared and connecting is tried again with the next datagram; at 2
        // seconds it counts as left over.
        if (::lstat(path.c_str(), &info) == 0 && ::time(nullptr) - info.st_mtime < kStaleSocketAgeSeconds) {
          return SendResult::DROPPED;  // a node that is still binding
        }
        return SendResult::GONE;
      }
      peer.unusable = true;
      OSTREL_LOG(log_, log4cpp::Priority::ERROR,
                 "AsyncWrite: Cannot reach node '" << path << "': " << std::strerror(err));
      return SendResult::DROPPED;
    }
    peer.fd = std::move(fd);
  }

  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a signal that could end the
    // process.
    const ssize_t sent = ::send(peer.fd.Get(), frames, count * kFrameBytes, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(count * kFrameBytes)) {
      peer.stalled = false;
      return SendResult::SENT;
    }
    const int err = sent < 0 ? errno : EIO;
    if (err == EINTR) {
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Only the first datagram to meet a full queue waits; later ones are dropped at once until a
      // send succeeds and clears the flag.
      if (!peer.stalled) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative timeout would make poll wait without limit. Under a millisecond left rounds
        // to 0 and ends the waiting.
        if (left > 0) {
          struct pollfd pfd = {peer.fd.Get(), POLLOUT, 0};
          ::poll(&pfd, 1, static_cast<int>(left));
          continue;
        }
        peer.stalled = true;
      }
      OSTREL_DEBUG(log_, "AsyncWrite: Node '" << peer.name << "' does not read, frame dropped");
      return SendResult::DROPPED;
    }
    if (PeerIsGone(err)) {
      return SendResult::GONE;
    }
    OSTREL_LOG(log_, log4cpp::Priority::ERROR,
               "AsyncWrite: Cannot send to node '" << path << "': " << std::strerror(err));
    return SendResult::DROPPED;
  }
}

// A node that refuses datagrams has left without cleaning up: remove its file
// so no node keeps trying. Writer thread.
void EmulatedBusPeers::RemovePeer(std::vector<Peer>::iterator it) {
  const std::string path = bus_dir_ + "/" + it->name;
  it->fd.Reset();
  // Another node may have removed the file already; then nothing is logged.
  if (::unlink(path.c_str()) == 0) {
    OSTREL_LOG(log_, log4cpp::Priority::INFO, "AsyncWrite: Node '" << it->name << "' is gone, removed its socket");
  }
}

}  // namespace canio
}  // namespace platform
