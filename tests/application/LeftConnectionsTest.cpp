// The sweep after the web server stopped: only the connections it accepted on its ports.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "application/LeftConnections.h"

namespace {

// A loopback listener on a port the system chose.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  // A client connected to it and the server's end of that connection.
  std::pair<int, int> Connect() const {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval guard{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return {client, ::accept(fd, nullptr, nullptr)};
  }
  int fd;
  int port;
};

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(LeftConnections, OnlyConnectionsAcceptedOnThePortsAreClosed) {
  const Listener web;
  const Listener other;
  const auto [client, left] = web.Connect();
  const auto [other_client, other_server] = other.Connect();

  EXPECT_EQ(CloseLeftConnections({web.port}), 1u);
  EXPECT_FALSE(IsOpen(left));
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0) << "the client saw no close";
  // The listener, the clients' ends and the connection on another port stay.
  for (int fd : {web.fd, client, other_client, other_server}) {
    EXPECT_TRUE(IsOpen(fd)) << fd;
  }
  EXPECT_EQ(CloseLeftConnections({}), 0u);
  for (int fd : {client, other_client, other_server}) ::close(fd);
}

}  // namespace
