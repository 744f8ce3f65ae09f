#pragma once

#include <linux/can.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/FileDescriptor.h"

namespace log4cpp {
class Category;
}

namespace platform {
namespace canio {

// The other nodes of an emulated bus, as one node's writer thread sends to them
// (the bus and its rules: EmulatedCanIO). The list follows the bus directory:
// inotify tells when it changed, or, where there is none, it is read again now
// and then. A node that refuses datagrams has left without cleaning up and its
// file is removed.
//
// Threads: the port's writer thread while it runs; otherwise the port's send and
// state mutex (Join, Leave).
class EmulatedBusPeers {
 public:
  using Clock = std::chrono::steady_clock;

  // Every node's socket file in the bus directory ends so.
  static constexpr char kSocketSuffix[] = ".sock";

  // The socket address of path; false when the path is too long for one.
  static bool MakeAddress(const std::string& path, struct sockaddr_un* address);

  // log is the port's and outlives this.
  EmulatedBusPeers(log4cpp::Category& log, const std::string& bus_dir);
  EmulatedBusPeers(const EmulatedBusPeers&) = delete;
  EmulatedBusPeers& operator=(const EmulatedBusPeers&) = delete;

  // For a node that has just published its socket file own_name: every other
  // node's file is a peer. Watches the directory (logged when it cannot).
  void Join(const std::string& own_name);
  // Forgets the peers and stops watching.
  void Leave();

  // Brings the list of other nodes up to date when the directory changed (or,
  // without inotify, when it is old). False, with *error_number, when the
  // directory cannot be read.
  bool Refresh(int* error_number);
  // Sends count frames as one datagram to every peer; a full queue is waited
  // for until deadline. Peers found gone are removed.
  void SendToAll(const struct can_frame* frames, std::size_t count, Clock::time_point deadline);

 private:
  struct Peer {
    std::string name;
    util::UniqueFd fd;     // connected datagram socket, none until first use
    bool stalled = false;  // its queue stayed full: do not wait for it again
    bool unusable = false; // cannot be reached for another reason (reported once)
  };
  enum class SendResult { SENT, DROPPED, GONE };

  SendResult SendToPeer(Peer& peer, const struct can_frame* frames, std::size_t count, Clock::time_point deadline);
  void RemovePeer(std::vector<Peer>::iterator it);

  log4cpp::Category& log_;
  const std::string bus_dir_;
  std::vector<Peer> peers_;
  util::UniqueFd inotify_fd_;  // watches the bus directory; none: rescan by time instead
  bool dirty_ = true;
  Clock::time_point last_scan_;
  std::string own_name_;  // this node's socket file, no peer
};

}  // namespace canio
}  // namespace platform
