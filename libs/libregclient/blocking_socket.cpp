#include "blocking_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace regclient {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadChunkBytes = 65536;

ClientError MakeError(ErrorKind kind, std::string text) { return ClientError{kind, std::move(text)}; }

std::string ErrnoText(int error) { return std::strerror(error); }

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Owns a getaddrinfo result list.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

}  // namespace

CBlockingSocket::~CBlockingSocket() { Close(); }

void CBlockingSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool CBlockingSocket::Connect(const std::string& host, int port,
                              std::chrono::milliseconds timeout, ClientError* error) {
  Close();
  peer_ = host + ":" + std::to_string(port);
  if (port <= 0 || port > 65535) {
    *error = MakeError(ErrorKind::kBadAddress, "port out of range: " + std::to_string(port));
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  const int resolved =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses.head);
  if (resolved != 0) {
    *error = MakeError(ErrorKind::kBadAddress,
                       "cannot resolve " + host + ": " + gai_strerror(resolved));
    return false;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    fd_ = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd_ < 0) {
      *error = MakeError(ErrorKind::kNetwork, "socket: " + ErrnoText(errno));
      continue;
    }
    if (ConnectOne(a->ai_addr, a->ai_addrlen, deadline, error)) return true;
    Close();
  }
  return false;
}

bool CBlockingSocket::ConnectOne(const void* address, unsigned address_length,
                                 Clock::time_point deadline, ClientError* error) {
  if (connect(fd_, static_cast<const sockaddr*>(address), address_length) != 0) {
    if (errno != EINPROGRESS) {
      const int failure = errno;
      *error = failure == ECONNREFUSED
                   ? MakeError(ErrorKind::kConnectionRefused, "connection refused by " + peer_)
                   : MakeError(ErrorKind::kNetwork,
                               "cannot connect to " + peer_ + ": " + ErrnoText(failure));
      return false;
    }
    if (!WaitFor(POLLOUT, deadline, "connecting to", error)) return false;
    int failure = 0;
    socklen_t length = sizeof(failure);
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &length);
    if (failure != 0) {
      *error = failure == ECONNREFUSED
                   ? MakeError(ErrorKind::kConnectionRefused, "connection refused by " + peer_)
                   : MakeError(ErrorKind::kNetwork,
                               "cannot connect to " + peer_ + ": " + ErrnoText(failure));
      return false;
    }
  }
  return true;
}

bool CBlockingSocket::WaitFor(short events, Clock::time_point deadline, const char* what,
                              ClientError* error) {
  for (;;) {
    pollfd ready{fd_, events, 0};
    const int count = poll(&ready, 1, MillisecondsLeft(deadline));
    if (count > 0) return true;
    if (count == 0) {
      *error = MakeError(ErrorKind::kTimeout, std::string("timed out ") + what + " " + peer_);
      return false;
    }
    if (errno != EINTR) {
      *error = MakeError(ErrorKind::kNetwork, std::string("poll: ") + ErrnoText(errno));
      return false;
    }
  }
}

bool CBlockingSocket::SendAll(const std::string& bytes, Clock::time_point deadline,
                              ClientError* error) {
  if (fd_ < 0) {
    *error = MakeError(ErrorKind::kNetwork, "not connected");
    return false;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(POLLOUT, deadline, "sending to", error)) return false;
    } else if (n < 0 && errno != EINTR) {
      const int failure = errno;
      *error = failure == EPIPE || failure == ECONNRESET
                   ? MakeError(ErrorKind::kConnectionClosed, "connection closed by " + peer_)
                   : MakeError(ErrorKind::kNetwork,
                               "cannot send to " + peer_ + ": " + ErrnoText(failure));
      return false;
    }
  }
  return true;
}

bool CBlockingSocket::ReceiveExactly(std::size_t count, Clock::time_point deadline,
                                     std::string* out, ClientError* error) {
  if (fd_ < 0) {
    *error = MakeError(ErrorKind::kNetwork, "not connected");
    return false;
  }
  out->clear();
  char chunk[kReadChunkBytes];
  while (out->size() < count) {
    const std::size_t wanted = std::min(count - out->size(), sizeof(chunk));
    const ssize_t n = recv(fd_, chunk, wanted, 0);
    if (n > 0) {
      out->append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      *error = MakeError(ErrorKind::kConnectionClosed,
                         "connection closed by " + peer_ + " before a whole reply");
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(POLLIN, deadline, "waiting for the reply from", error)) return false;
    } else if (errno != EINTR) {
      const int failure = errno;
      *error = failure == ECONNRESET
                   ? MakeError(ErrorKind::kConnectionClosed, "connection reset by " + peer_)
                   : MakeError(ErrorKind::kNetwork,
                               "cannot read from " + peer_ + ": " + ErrnoText(failure));
      return false;
    }
  }
  return true;
}

}  // namespace regclient
