/*
 * Opens a TCP connection and moves bytes over it with non-blocking calls, so that a deadline can
 * end any wait for the peer. Connect resolves the host and tries the addresses in turn, leaving
 * the first that answers in fd_; the send and receive methods refuse to run without it. Each tries
 * its system call first and waits for readiness when the call would block. Both directions share
 * one rule for a call that moved nothing, and failures become a ClientError that names the peer. A
 * failed transfer leaves the descriptor open until Close, the next Connect or the destructor.
 */
#include "blocking_socket.h"

#include <algorithm>

#include "socket_system.h"

namespace regclient {

namespace {

using Clock = std::chrono::steady_clock;
namespace sys = socket_system;

// Upper bound of one receive call and the size of the stack buffer behind it; longer replies take
// several rounds.
constexpr std::size_t kReadChunkBytes = 65536;

ClientError MakeError(ErrorKind kind, std::string text) {
  return ClientError{kind, std::move(text)};
}

// Owns a getaddrinfo result list.
struct AddressList {
  // Stays null until getaddrinfo fills it, so the early return after a failed lookup frees
  // nothing, while every later return from Connect frees the list.
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// A refusal gets its own kind, so a caller can tell it from other network failures without parsing
// the text.
ClientError ConnectError(int failure, const std::string& peer) {
  return sys::IsRefused(failure)
             ? MakeError(ErrorKind::kConnectionRefused, "connection refused by " + peer)
             : MakeError(ErrorKind::kNetwork,
                         "cannot connect to " + peer + ": " + sys::ErrorText(failure));
}

// True means the socket is ready to be tried again, not that bytes have moved: the caller repeats
// its call or asks for the connect result.
bool WaitFor(int socket, sys::Readiness readiness, Clock::time_point deadline, const char* what,
             const std::string& peer, ClientError* error) {
  std::string failure;
  switch (sys::WaitUntilReady(socket, readiness, deadline, &failure)) {
    case sys::WaitResult::kReady:
      return true;
    case sys::WaitResult::kTimedOut:
      *error = MakeError(ErrorKind::kTimeout, std::string("timed out ") + what + " " + peer);
      return false;
    case sys::WaitResult::kFailed:
      break;
  }
  *error = MakeError(ErrorKind::kNetwork, failure);
  return false;
}

// The texts and the readiness that set a send apart from a receive.
struct Direction {
  sys::Readiness readiness;
  const char* waiting;  // what a time-out was waiting for
  const char* closed;   // the peer ended the connection
  const char* failed;   // any other failure
};

constexpr Direction kSending{sys::Readiness::kWritable, "sending to", "connection closed by ",
                             "cannot send to "};
constexpr Direction kReceiving{sys::Readiness::kReadable, "waiting for the reply from",
                               "connection reset by ", "cannot read from "};

// After a send or receive call that moved no bytes: waits while the socket
// would block and lets an interrupted call be repeated (true); anything
// else ends the transfer (false with *error set).
bool GoOnAfterNoProgress(int socket, const Direction& direction, Clock::time_point deadline,
                         const std::string& peer, ClientError* error) {
  // Read before anything else, because another system call could overwrite the error left by the
  // failed transfer.
  const int failure = sys::LastError();
  if (sys::IsWouldBlock(failure))
    return WaitFor(socket, direction.readiness, deadline, direction.waiting, peer, error);
  if (sys::IsInterrupted(failure)) return true;
  *error = sys::IsClosedByPeer(failure)
               ? MakeError(ErrorKind::kConnectionClosed, direction.closed + peer)
               : MakeError(ErrorKind::kNetwork,
                           direction.failed + peer + ": " + sys::ErrorText(failure));
  return false;
}

// One receive call's worth of bytes, waiting while none has arrived: the
// count, 0 when the peer has ended the stream, -1 with *error set.
long ReceiveOnce(int socket, char* bytes, std::size_t most, Clock::time_point deadline,
                 const std::string& peer, ClientError* error) {
  // Readiness is a hint, so the receive is repeated after every wait and may find nothing again;
  // the same deadline then bounds the next wait.
  for (;;) {
    const long n = sys::ReceiveSome(socket, bytes, most);
    if (n >= 0) return n;
    if (!GoOnAfterNoProgress(socket, kReceiving, deadline, peer, error)) return -1;
  }
}

// A non-blocking connect usually reports that it is in progress. The socket turns writable when
// the attempt ends, whether it succeeded or failed, so the real outcome has to be fetched
// afterwards; without that step a refused connection would pass for an open one.
bool ConnectOne(int socket, const addrinfo& address, Clock::time_point deadline,
                const std::string& peer, ClientError* error) {
  int failure = sys::StartConnect(socket, address);
  if (sys::IsInProgress(failure)) {
    if (!WaitFor(socket, sys::Readiness::kWritable, deadline, "connecting to", peer, error))
      return false;
    failure = sys::ConnectResult(socket);
  }
  if (failure == 0) return true;
  *error = ConnectError(failure, peer);
  return false;
}

}  // namespace

CBlockingSocket::~CBlockingSocket() { Close(); }

void CBlockingSocket::Close() {
  if (fd_ >= 0) sys::CloseSocket(fd_);
  // Marks the object as unconnected, so a second Close, or the destructor after Close, does not
  // close a descriptor number the system may have given to someone else.
  fd_ = -1;
}

bool CBlockingSocket::Connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                              ClientError* error) {
  // The old connection goes first, so a failed Connect always leaves the object unconnected, even
  // when the new port is rejected.
  Close();
  peer_ = host + ":" + std::to_string(port);
  if (port <= 0 || port > 65535) {
    *error = MakeError(ErrorKind::kBadAddress, "port out of range: " + std::to_string(port));
    return false;
  }
  std::string failure;
  if (!sys::StartSockets(&failure)) {
    *error = MakeError(ErrorKind::kNetwork, failure);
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
                       "cannot resolve " + host + ": " + sys::ResolveErrorText(resolved));
    return false;
  }
  // One deadline is shared by all the addresses, not renewed for each: with a timeout of 3000 ms,
  // a first address that fails after 2000 ms leaves 1000 ms for the rest.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    fd_ = sys::OpenNonBlockingSocket(*a, &failure);
    if (fd_ == sys::kNoSocket) {
      *error = MakeError(ErrorKind::kNetwork, failure);
      // The next address may still work. If none does, the caller sees the error of the last one
      // tried, since each failure overwrites *error.
      continue;
    }
    if (ConnectOne(fd_, *a, deadline, peer_, error)) return true;
    Close();
  }
  return false;
}

bool CBlockingSocket::SendAll(const std::string& bytes, Clock::time_point deadline,
                              ClientError* error) {
  if (fd_ < 0) {
    *error = MakeError(ErrorKind::kNetwork, "not connected");
    return false;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The system may take fewer bytes than offered, so each call resumes at the offset reached: if
    // 65536 of 100000 bytes go out, the next call offers the remaining 34464. After a failure the
    // peer may already hold the first part.
    const long n = sys::SendSome(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (!GoOnAfterNoProgress(fd_, kSending, deadline, peer_, error)) {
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
    // Asking for no more than is missing leaves any following bytes in the socket for the next
    // call. For a count of 70000 a full first chunk of 65536 leaves 4464 to ask for.
    const long n = ReceiveOnce(fd_, chunk, std::min(count - out->size(), sizeof(chunk)), deadline,
                               peer_, error);
    if (n < 0) return false;
    // The stream ended while bytes were still owed, which is an error here. *out keeps the part
    // that did arrive.
    if (n == 0) {
      *error = MakeError(ErrorKind::kConnectionClosed,
                         "connection closed by " + peer_ + " before a whole reply");
      return false;
    }
    out->append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

bool CBlockingSocket::ReceiveAvailable(std::size_t most, Clock::time_point deadline,
                                       std::string* out, ClientError* error) {
  if (fd_ < 0) {
    *error = MakeError(ErrorKind::kNetwork, "not connected");
    return false;
  }
  if (most == 0) return true;
  char chunk[kReadChunkBytes];
  // A single receive, with no loop to fill `most`: the caller gets what is there and decides
  // whether to ask again. A count of 0, the end of the stream, falls through to an append of
  // nothing and returns true.
  const long n = ReceiveOnce(fd_, chunk, std::min(most, sizeof(chunk)), deadline, peer_, error);
  if (n < 0) return false;
  out->append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace regclient
