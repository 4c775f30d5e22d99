#include "client_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error_lines.h"

namespace regbench {
namespace {

bool SetTimeouts(int fd, int seconds) {
  timeval timeout {};
  timeout.tv_sec = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool DisableNagle(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

}  // namespace

bool ResolveServer(const std::string& host, int port, ServerAddress& address) {
  address.text = host + ":" + std::to_string(port);
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (result != 0 || found == nullptr) {
    PrintSetupError("cannot resolve %s: %s", address.text.c_str(), gai_strerror(result));
    return false;
  }
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

int ConnectToServer(const ServerAddress& address, bool non_blocking) {
  const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PrintSetupError("cannot make a socket for %s: %s", address.text.c_str(), ErrorText(errno));
    return -1;
  }
  // The send time-out also bounds a blocking connect on Linux.
  bool ready = SetTimeouts(fd, kBlockingTimeoutSeconds);
  if (ready &&
      connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    PrintSetupError("cannot connect to %s: %s", address.text.c_str(), ErrorText(errno));
    close(fd);
    return -1;
  }
  ready = ready && DisableNagle(fd) && (!non_blocking || SetNonBlocking(fd));
  if (!ready) {
    PrintSetupError("cannot set up the connection to %s: %s", address.text.c_str(),
                    ErrorText(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void RaiseDescriptorLimit(int wanted) {
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max > target ? target : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace regbench
