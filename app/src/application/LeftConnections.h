#pragma once
// The connections a stopped civetweb leaves open.

#include <cstddef>
#include <vector>

// civetweb 1.15 hands accepted connections to its workers through a queue. When it
// stops, a connection still in that queue, or just taken from it by a worker that then
// sees the stop, is neither served nor closed: its descriptor stays open in the process
// and the client waits for an answer that never comes (seen in about one of three runs
// of five restarts under load). Called once the web server has stopped, when nothing of
// it uses a socket any more: closes every connected TCP socket of the process whose
// local port is one of ports (the ports it listened on), so that each such client sees
// its connection closed. Listening sockets and other connections are left alone.
// Returns how many were closed.
//
// Threads: any thread; it closes only sockets no other part of the process holds.
std::size_t CloseLeftConnections(const std::vector<int>& ports);
