/*
 * Resolves the server's name once, to an address that has accepted a connection, and then opens
 * the run's sockets to it. The probe and the real connections share one blocking, time-limited
 * connect. Raising the descriptor limit is a separate, best-effort step.
 */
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
  timeval timeout{};
  timeout.tv_sec = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

// Adds the flag to those already set, since F_SETFL replaces the whole set.
bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// With Nagle's algorithm on, a small request could wait for the acknowledgement of earlier data,
// and that delay would count as latency.
bool DisableNagle(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

// A connected blocking socket with the time-outs set, or -1 with errno
// telling why.
int OpenConnection(const ServerAddress& address) {
  const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The send time-out also bounds a blocking connect on Linux.
  if (!SetTimeouts(fd, kBlockingTimeoutSeconds) ||
      connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // close may overwrite errno, which the callers read to explain the failure.
    const int error_number = errno;
    close(fd);
    errno = error_number;
    return -1;
  }
  return fd;
}

}  // namespace

bool ResolveServer(const std::string& host, int port, ServerAddress& address) {
  address.text = host + ":" + std::to_string(port);
  address.host = host;
  address.port = port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (result != 0 || found == nullptr) {
    PrintSetupError("cannot resolve %s: %s", address.text.c_str(), gai_strerror(result));
    return false;
  }
  int error_number = 0;
  bool reached = false;
  for (const addrinfo* candidate = found; candidate != nullptr && !reached;
       candidate = candidate->ai_next) {
    std::memcpy(&address.storage, candidate->ai_addr, candidate->ai_addrlen);
    address.length = candidate->ai_addrlen;
    const int fd = OpenConnection(address);
    reached = fd >= 0;
    if (reached) close(fd);
    error_number = errno;
  }
  freeaddrinfo(found);
  if (!reached)
    PrintSetupError("cannot connect to %s: %s", address.text.c_str(), ErrorText(error_number));
  return reached;
}

// The socket turns non-blocking only after connecting, so a failed connect shows up here and not
// as a later event. On failure nothing stays open.
int ConnectToServer(const ServerAddress& address, bool non_blocking) {
  const int fd = OpenConnection(address);
  if (fd < 0) {
    PrintSetupError("cannot connect to %s: %s", address.text.c_str(), ErrorText(errno));
    return -1;
  }
  if (!DisableNagle(fd) || (non_blocking && !SetNonBlocking(fd))) {
    PrintSetupError("cannot set up the connection to %s: %s", address.text.c_str(),
                    ErrorText(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Raises the soft limit only, and no further than the hard one: with 1024 soft and 4096 hard, a
// wish for 2000 gives 2000 and one for 10000 gives 4096. Failure is silent, so callers can't take
// the wanted number for granted.
void RaiseDescriptorLimit(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max > target ? target : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace regbench
