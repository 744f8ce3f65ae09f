#include "application/AcceptGate.h"

#include <civetweb.h>
#include <dlfcn.h>
#include <log4cpp/Category.hh>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// What a refused plain client reads before the close. Retry-After as the API's other
// 503s: by then most of that address's connections have ended.
const char kRefusal[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Retry-After: 5\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 57\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Too many connections from your address; try again later.\n";
constexpr std::chrono::seconds kLogInterval{10};

// The gates of the web servers running now, as accept() finds them.
std::mutex gates_mutex;
std::vector<AcceptGate*> gates;

using AcceptFunction = int (*)(int, struct sockaddr*, socklen_t*);

AcceptFunction NextAccept() {
  static const auto next = reinterpret_cast<AcceptFunction>(::dlsym(RTLD_NEXT, "accept"));
  return next;
}

int LocalPort(int socket) {
  struct sockaddr_storage local {};
  socklen_t length = sizeof(local);
  if (::getsockname(socket, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  if (local.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&local)->sin_port);
  }
  if (local.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&local)->sin6_port);
  }
  return 0;
}

bool IsLoopback(const struct sockaddr* peer) {
  if (peer->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const struct sockaddr_in*>(peer)->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer->sa_family == AF_INET6) {
    const struct in6_addr& address = reinterpret_cast<const struct sockaddr_in6*>(peer)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

// The definition civetweb's accept() call binds to (see AcceptGate.h). A refused
// connection is not handed on: civetweb takes -1 with EAGAIN as "nothing accepted"
// and polls its listening sockets again.
extern "C" int accept(int listener, __SOCKADDR_ARG address, socklen_t* __restrict length) {
  const AcceptFunction next = NextAccept();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  struct sockaddr_storage own {};
  socklen_t own_length = sizeof(own);
  struct sockaddr* peer = address != nullptr && length != nullptr ? address : reinterpret_cast<struct sockaddr*>(&own);
  socklen_t* peer_length = address != nullptr && length != nullptr ? length : &own_length;
  const int fd = next(listener, peer, peer_length);
  if (fd < 0 || AcceptGate::Admit(listener, fd, peer, *peer_length)) {
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

AcceptGate::AcceptGate(log4cpp::Category& log, std::size_t per_address, std::vector<Port> ports, bool loopback_too)
    : log_(log), ports_(std::move(ports)), loopback_too_(loopback_too), limit_(per_address) {
  std::lock_guard<std::mutex> lock(gates_mutex);
  gates.push_back(this);
}

AcceptGate::~AcceptGate() {
  std::lock_guard<std::mutex> lock(gates_mutex);
  gates.erase(std::remove(gates.begin(), gates.end(), this), gates.end());
}

bool AcceptGate::Admit(int listener, int fd, const struct sockaddr* peer, socklen_t peer_length) {
  if (peer->sa_family != AF_INET && peer->sa_family != AF_INET6) {
    return true;
  }
  // The key civetweb gives the connection as its remote_addr, so that the close finds it.
  char host[NI_MAXHOST] = "";
  if (::getnameinfo(peer, peer_length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
    return true;
  }
  const int port = LocalPort(listener);
  const bool loopback = IsLoopback(peer);
  AcceptGate* refusing = nullptr;
  Verdict verdict = Verdict::kNotGuarded;
  {
    std::lock_guard<std::mutex> lock(gates_mutex);
    for (AcceptGate* gate : gates) {
      verdict = gate->Decide(port, host, loopback);
      if (verdict != Verdict::kNotGuarded) {
        refusing = gate;
        break;
      }
    }
  }
  if (verdict == Verdict::kNotGuarded || verdict == Verdict::kAdmitted) {
    return true;
  }
  if (verdict == Verdict::kRefusedPlain) {
    // A fresh socket's send buffer takes the whole answer: this never blocks.
    (void)::send(fd, kRefusal, sizeof(kRefusal) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::close(fd);
  // The gate stays until civetweb, whose thread this is, has stopped.
  refusing->LogRefusal(host);
  return false;
}

AcceptGate::Verdict AcceptGate::Decide(int port, const std::string& address, bool loopback) {
  const auto guarded = std::find_if(ports_.begin(), ports_.end(), [port](const Port& p) { return p.number == port; });
  if (guarded == ports_.end()) {
    return Verdict::kNotGuarded;
  }
  if ((loopback && !loopback_too_) || limit_.TryTake(address)) {
    return Verdict::kAdmitted;
  }
  ++refused_;
  return guarded->tls ? Verdict::kRefusedTls : Verdict::kRefusedPlain;
}

void AcceptGate::ConnectionClosed(const struct mg_connection* conn) {
  const struct mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(gates_mutex);
  for (AcceptGate* gate : gates) {
    const auto guarded = std::find_if(gate->ports_.begin(), gate->ports_.end(),
                                      [info](const Port& p) { return p.number == info->server_port; });
    if (guarded != gate->ports_.end()) {
      // A loopback client took nothing: its key holds nothing and is left alone.
      gate->limit_.Give(info->remote_addr);
      return;
    }
  }
}

void AcceptGate::LogRefusal(const std::string& address) {
  unsigned long long count = 0;
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    ++unlogged_;
    const auto now = std::chrono::steady_clock::now();
    if (last_log_ != std::chrono::steady_clock::time_point{} && now - last_log_ < kLogInterval) {
      return;
    }
    last_log_ = now;
    count = std::exchange(unlogged_, 0);
  }
  log_.warn("Connections: refused " + std::to_string(count) + " from addresses holding " +
            std::to_string(limit_.Limit()) + " connections already (server.connections_per_address), the last from " +
            address);
}
