// Helpers shared by the engine's source files; not part of its interface.
#pragma once

#include <event2/util.h>

// The socket API. libevent's helpers cover closing, error codes and their
// texts; the headers and the name of shutdown's sending side differ.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "network/network.h"
#include "text/copy_cut.h"

static_assert(std::is_same_v<evutil_socket_t, EventSocket>,
              "the handlers in network.h declare the socket as libevent's type");

namespace network_internal {

#if defined(_WIN32)
constexpr int kShutdownSending = SD_SEND;
#else
constexpr int kShutdownSending = SHUT_WR;
#endif

constexpr int kErrorTextBytes = 128;

// The clock the event base judges timeouts by. With the precise monotonic
// clock libevent's epoll back end arms a timerfd, one more system call on
// every pass while any timer is pending; without it the base reads the
// coarse monotonic clock, without a system call, and waits in epoll's
// milliseconds. The coarse clock moves once per kernel tick (a few
// milliseconds), so it lags the true time by less than a tick, and a timeout
// armed one tick longer than asked does not expire early (the engine's timers
// check the steady clock as well, for a tick that stalled). Windows' back
// end pays nothing per pass for the precise clock, which it keeps.
#if defined(_WIN32)
constexpr bool kPreciseBaseClock = true;
#else
constexpr bool kPreciseBaseClock = false;
#endif

// The most the base's clock lags the true time, in microseconds: what every
// timeout the engine arms for its own timers is lengthened by; 0 for a
// precise clock.
int32_t BaseClockLagMicros();

// A timeout of `micros` lengthened by that lag, so that by the true clock it
// expires no earlier than asked. One that is not positive (due on the next
// pass) cannot be early and stays as it is.
timeval LengthenedTimeout(int64_t micros);

// The engine prints ids and lengths of its send, close and timer lines as
// unsigned 64-bit numbers, the id widened with its sign first: -1 reads
// 18446744073709551615.
inline unsigned long long Wide(int64_t value) { return static_cast<unsigned long long>(value); }

// Copies at most 64 characters and always terminates.
inline void CopyAddressText(char (&to)[kAddressTextBytes], const char* from) {
  CopyCut(to, sizeof(to), from);
}

// A system's message as one part of a log line: cut to 127 characters,
// empty for none. Windows' texts end in a line break, which would split the
// line: it is dropped.
inline void CopyMessageText(char (&to)[kErrorTextBytes], const char* message) {
  CopyCut(to, sizeof(to), message != nullptr ? message : "");
  size_t length = std::strlen(to);
  while (length > 0 && (to[length - 1] == '\r' || to[length - 1] == '\n')) to[--length] = '\0';
}

// The text of a socket error code.
struct ErrorText {
  explicit ErrorText(int code) { CopyMessageText(text, evutil_socket_error_to_string(code)); }
  char text[kErrorTextBytes];
};

// Whose words a resolver's error is given in. The system's ("Name or
// service not known") are what the engine's lines quote; libevent's
// evutil_gai_strerror has texts of its own for the common codes ("nodename
// nor servname provided, or not known"), which the HTTP server's lines and
// the reason it hands back have always quoted.
enum ResolverWords { kSystemWords, kLibeventWords };

// The text for what a failed getaddrinfo returned, as one part of a log
// line (CopyMessageText).
struct ResolveErrorText {
  explicit ResolveErrorText(int result, ResolverWords words = kSystemWords) {
    CopyMessageText(text,
                    words == kSystemWords ? gai_strerror(result) : evutil_gai_strerror(result));
  }
  char text[kErrorTextBytes];
};

// True when the system holds an error for the socket (the peer reset it,
// say) that a read would report only once the data before it is read.
// Taking it clears it.
inline bool HasPendingError(evutil_socket_t fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
         error != 0;
}

// One receive into `buffer`: the bytes received, 0 at the end of the
// stream, -1 on an error (EVUTIL_SOCKET_ERROR() says which).
inline int64_t ReceiveSome(evutil_socket_t fd, char* buffer, size_t size) {
#if defined(_WIN32)
  return recv(fd, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
#else
  return recv(fd, buffer, size, 0);
#endif
}

// One send of what the socket takes now: the bytes taken, -1 on an error.
// A peer gone away is an error here, never a signal.
inline int64_t SendSome(evutil_socket_t fd, const char* bytes, size_t size) {
#if defined(_WIN32)
  return send(fd, bytes, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
#else
  return send(fd, bytes, size, MSG_NOSIGNAL);
#endif
}

// True for a socket error that only says "not now" (nothing to read, no
// room to write, interrupted): the socket is still sound.
inline bool IsRetryError(int error) {
#if defined(_WIN32)
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
#else
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
#endif
}

// True for a failed accept that says the process or the system is out of
// something (descriptors, buffers, memory); any other error concerns the
// one connection being accepted.
inline bool IsResourceError(int error) {
#if defined(_WIN32)
  return error == WSAEMFILE || error == WSAENOBUFS;
#else
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
#endif
}

// How a lookup line prints the id.
enum class IdFormat {
  kSigned,          // "id:-1"
  kWideWithLength,  // "id:18446744073709551615 container:3": Wide, and the
                    // table length after an id outside the table
};

// The two lines an operation logs for an id it cannot use. Each operation
// words them, picks their level and prints the id in its own way, and
// readers of the log match the lines as they are.
struct LookupLines {
  const char* level;  // as the LOG_ macros name it: "DEBUG", "ERROR"
  const char* function;
  const char* id_error;    // the text up to the id, for an id outside the table
  const char* null_entry;  // the text up to the id, for an empty slot
  IdFormat format;
};

// Logs the line for an id outside the table, or for an empty slot, naming
// `file` and `line` as its site.
void LogUnusableId(const LookupLines& lines, bool empty_slot, int id, size_t table_length,
                   const char* file, int line);

// The record `id` names in `table`, or null after logging why there is none.
// An id is in range when, widened with its sign and compared unsigned, it is
// below the table length; negative ids therefore are id errors. The line
// names the operation's own call as its site, as if it had logged it itself.
template <typename Record>
Record* FindOrLog(const std::vector<Record*>& table, int id, const LookupLines& lines,
                  const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (static_cast<uint64_t>(static_cast<int64_t>(id)) >= table.size()) {
    LogUnusableId(lines, /*empty_slot=*/false, id, table.size(), file, line);
    return nullptr;
  }
  Record* found = table[static_cast<size_t>(id)];
  if (found == nullptr) LogUnusableId(lines, /*empty_slot=*/true, id, table.size(), file, line);
  return found;
}

// Releases a getaddrinfo result on every way out.
class AddrInfoGuard {
 public:
  AddrInfoGuard() = default;
  ~AddrInfoGuard() {
    if (list_ != nullptr) freeaddrinfo(list_);
  }
  AddrInfoGuard(const AddrInfoGuard&) = delete;
  AddrInfoGuard& operator=(const AddrInfoGuard&) = delete;
  addrinfo** out() { return &list_; }
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

// Resolves where to listen: `host` (nullptr for the wildcard address) and
// `port`, any family, stream sockets over TCP. getaddrinfo's result: 0 with
// the addresses in `resolved`, else its error code.
int ResolveListenAddress(const char* host, int port, AddrInfoGuard* resolved);

// Local IPv4 address text and port of a socket, for the lines of handlers
// that were called without their record.
void LocalAddress(evutil_socket_t fd, char (&text)[kAddressTextBytes], int32_t* port);

}  // namespace network_internal
