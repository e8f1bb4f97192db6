#pragma once

// A blocking loopback client socket for the server's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

namespace http::testutil {

// Connects to 127.0.0.1:port with send and receive timeouts, so that a hang
// fails a test instead of blocking the run. *connected tells whether the
// connection was made; the descriptor is the caller's either way.
// receiveBuffer: a small one makes a client that does not read stall the
// server's write soon.
inline int ConnectLoopback(unsigned short port, std::chrono::seconds timeout, bool* connected, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return fd;
}

}  // namespace http::testutil
