// The client side of the sockets: finding the service and connecting to it.
//
// Failures print one line through PrintSetupError naming the address and the
// system's error text; the callers only forward the result.
#pragma once

#include <sys/socket.h>

#include <string>

namespace regbench {

struct ServerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // "host:port" as given, for messages
  std::string host;  // as given
  int port = 0;
};

// Resolves `host` (a numeric address or a name) and `port`, and keeps the
// first address found that accepts a connection: a name such as localhost
// may stand for ::1 and 127.0.0.1 while the service listens on only one.
// False when the name does not resolve or no address accepts.
bool ResolveServer(const std::string& host, int port, ServerAddress& address);

// Connects a new TCP socket with Nagle's delay off (requests are small and
// written as they are made). `non_blocking` leaves the socket non-blocking
// for an event loop; otherwise sends and receives give up after
// kBlockingTimeoutSeconds. A connection attempt gives up after the same
// time. Returns the descriptor, or -1.
int ConnectToServer(const ServerAddress& address, bool non_blocking);

constexpr int kBlockingTimeoutSeconds = 10;

// Raises this process's descriptor limit towards `wanted` (at most the hard
// limit), so that many connections can be opened without privileges.
void RaiseDescriptorLimit(int wanted);

}  // namespace regbench
