#pragma once
// How many connections one client address may hold on the web server's ports.
//
// civetweb gives every accepted connection a worker thread of its own until the
// connection closes, also while the client sends nothing, trickles its headers or its
// body at a byte a second, or idles before its TLS handshake: 128 such connections
// from one address took every worker, and the API answered nobody. civetweb 1.15 has
// no callback before a connection reaches a worker (init_connection runs after the
// TLS handshake, has no way to refuse, and a refusal after the headers would leave an
// idle connection on its worker until the request timeout). So the gate sits in
// accept() itself, on civetweb's accepting thread: AcceptGate.cpp defines accept(),
// and being linked into the executable that definition comes first in the dynamic
// linker's search, so civetweb's call lands there (and goes on to the C library's).
// A connection beyond the limit is closed at once, before it takes a place in the
// connection queue or a worker; a plain one gets a 503 with Retry-After first. The
// slot is given back by civetweb's connection_close callback, which runs on the
// worker for every connection it took (also after a failed TLS handshake).
//
// Loopback is not limited: processes on the box itself, or a front proxy there
// that would bring every client under one address.
//
// Cost: one table entry per address that holds a connection, and in the accepting
// thread per accepted connection a getsockname and a getnameinfo; no thread.
//
// Threads: the main thread builds and destroys a gate, and the destructor runs only
// after civetweb has stopped (its threads are joined), so no accept or close can
// still reach it. accept() calls Admit on civetweb's accepting thread, the workers
// call ConnectionClosed.
// Lock order: the table of gates (a process-wide mutex, since accept() is
// process-wide), then a gate's KeyedLimit; the log line is written after both are
// released, under log_mutex_ alone.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "util/KeyedLimit.h"

struct mg_connection;
namespace log4cpp {
class Category;
}

class AcceptGate {
 public:
  struct Port {
    int number;
    bool tls;
  };

  // Guards ports from now on, per_address connections per client address (0: no
  // limit, the gate only counts); loopback_too also limits loopback clients (tests).
  AcceptGate(log4cpp::Category& log, std::size_t per_address, std::vector<Port> ports, bool loopback_too = false);
  ~AcceptGate();
  AcceptGate(const AcceptGate&) = delete;
  AcceptGate& operator=(const AcceptGate&) = delete;

  // The connections address holds now.
  std::size_t Held(const std::string& address) const { return limit_.Held(address); }
  // Connections refused so far.
  unsigned long long Refused() const { return refused_.load(); }

  // For civetweb's connection_close callback.
  static void ConnectionClosed(const struct mg_connection* conn);
  // accept() calls this with each connection the C library accepted on listener:
  // true when the connection may go on to civetweb; otherwise it has been closed.
  static bool Admit(int listener, int fd, const struct sockaddr* peer, socklen_t peer_length);

 private:
  enum class Verdict { kNotGuarded, kAdmitted, kRefusedPlain, kRefusedTls };
  Verdict Decide(int port, const std::string& address, bool loopback);
  void LogRefusal(const std::string& address);

  log4cpp::Category& log_;
  const std::vector<Port> ports_;
  const bool loopback_too_;
  util::KeyedLimit limit_;
  std::atomic<unsigned long long> refused_{0};
  // A refused client usually comes back at once: one line per interval, with the count.
  std::mutex log_mutex_;
  std::chrono::steady_clock::time_point last_log_{};
  unsigned long long unlogged_ = 0;
};
