/*
 * Gives tests TCP sockets on loopback and free port numbers, and asks the resolver for its error
 * text. OpenLoopbackSocket does the work for the port helpers: FreePort opens a socket without
 * listening, closes it and keeps the number, and OtherFreePort repeats that until the number
 * differs. Nothing reserves the port afterwards, so a test should bind it soon.
 */
#include "test_sockets.h"

// The calls below are named alike on both systems; only their headers differ.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace test_support {

LoopbackSocket OpenLoopbackSocket(int backlog) {
  LoopbackSocket opened;
  if (!StartSockets()) return opened;
  const SocketHandle socket_handle = socket(AF_INET, SOCK_STREAM, 0);
  if (socket_handle == kNoSocket) return opened;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof(addr);
  // getsockname has to follow bind, which is where the system replaces port 0 by its own choice; a
  // backlog of 0 skips listen.
  if (bind(socket_handle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (backlog > 0 && listen(socket_handle, backlog) != 0) ||
      getsockname(socket_handle, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    CloseSocket(socket_handle);
    return opened;
  }
  opened.handle = socket_handle;
  opened.port = ntohs(addr.sin_port);
  return opened;
}

int FreePort() {
  const LoopbackSocket bound = OpenLoopbackSocket(0);
  if (bound.port > 0) CloseSocket(bound.handle);
  return bound.port;
}

int OtherFreePort(int taken) {
  int port = FreePort();
  while (port == taken) port = FreePort();
  return port;
}

std::string PassiveResolverText(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  // A resolved host gives empty text; an error text ending in "\r\n" loses both characters below.
  std::string text = result != 0 ? gai_strerror(result) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace test_support
