// Shared pieces of the engine's tests: a recorder that is the owner of every
// callback, a friend of CNetWork that reaches the handlers and records, plain
// loopback client sockets, and exact log-line matching.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <gtest/gtest.h>

// The client sockets below use the plain socket API, whose headers and a few
// flags differ between the systems.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "network/network.h"
#include "test_support.h"

class CNetWorkTestAccess {
 public:
  static ConnectorCtx* Connector(CNetWork& engine, int id) {
    return id > 0 && static_cast<size_t>(id) < engine.connectors_.size()
               ? engine.connectors_[static_cast<size_t>(id)]
               : nullptr;
  }
  static ListenerCtx* Listener(CNetWork& engine, int id) {
    return id > 0 && static_cast<size_t>(id) < engine.listeners_.size()
               ? engine.listeners_[static_cast<size_t>(id)]
               : nullptr;
  }
  static TimerCtx* Timer(CNetWork& engine, int id) {
    return id > 0 && static_cast<size_t>(id) < engine.timers_.size()
               ? engine.timers_[static_cast<size_t>(id)]
               : nullptr;
  }
  static size_t ConnectionTableLength(CNetWork& engine) { return engine.connectors_.size(); }
  static void OnRead(bufferevent* bev, void* ctx) { CNetWork::on_read(bev, ctx); }
  static void OnWrite(bufferevent* bev, void* ctx) { CNetWork::on_write(bev, ctx); }
  static void OnEvent(bufferevent* bev, short events, void* ctx) {
    CNetWork::on_event(bev, events, ctx);
  }
  static void OnAccept(evconnlistener* listener, int fd, sockaddr* addr, int length, void* ctx) {
    CNetWork::on_accept(listener, fd, addr, length, ctx);
  }
  static void OnTimer(void* ctx) { CNetWork::on_timer(-1, EV_TIMEOUT, ctx); }
};

namespace network_test {

#if defined(_WIN32)
// Winsock works only once started in the process; the service starts it in
// CRegister::Start, the engine's tests here. Sends never raise a signal.
inline const bool kSocketsStarted = test_support::StartSockets();
constexpr int kNoSignal = 0;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// Closes a client socket; the same call on every system.
inline void CloseClient(int fd) { evutil_closesocket(fd); }

#if defined(_WIN32)
constexpr int kConnectionReset = WSAECONNRESET;

// True when a receive or an accept on `fd` would not wait.
inline bool ReadableNow(int fd) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(fd), &readable);
  timeval now{0, 0};
  return select(0, &readable, nullptr, nullptr, &now) > 0;
}

// Sends what the socket takes at once; -1 when it would wait. The socket is
// left non-blocking: Winsock has no per-call flag.
inline ssize_t SendNow(int fd, const char* data, size_t size) {
  u_long non_blocking = 1;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &non_blocking);
  return send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
#else
constexpr int kConnectionReset = ECONNRESET;

inline bool ReadableNow(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

inline ssize_t SendNow(int fd, const char* data, size_t size) {
  return send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}
#endif

// The system's text for a socket error, as the engine logs it: without the
// line break that ends Windows' texts.
inline std::string SocketErrorText(int code) {
  std::string text = evutil_socket_error_to_string(code);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Owner of every callback; keeps what the engine reported.
struct Recorder {
  struct Accept {
    int listener_id;
    int conn_id;
    std::string addr;
    int32_t port;
  };
  struct Close {
    int conn_id;
    std::string addr;
    int32_t port;
  };
  struct Connect {
    int conn_id;
    int success;
    std::string addr;
    int32_t port;
  };
  struct Chunk {
    int conn_id;
    std::string bytes;
  };

  std::vector<Accept> accepts;
  std::vector<Close> closes;
  std::vector<Connect> connects;
  std::vector<Chunk> chunks;
  bool accept_result = true;
  // Runs inside the read callback, after the chunk is recorded.
  std::function<void(int conn_id, uint64_t count)> after_read;

  std::string Received(int conn_id) const {
    std::string all;
    for (const Chunk& chunk : chunks)
      if (chunk.conn_id == conn_id) all += chunk.bytes;
    return all;
  }

  static bool OnAccept(void* owner, int listener_id, int conn_id, const char* addr, int32_t port) {
    auto* self = static_cast<Recorder*>(owner);
    self->accepts.push_back({listener_id, conn_id, addr, port});
    return self->accept_result;
  }
  static bool OnClose(void* owner, int conn_id, const char* addr, int32_t port) {
    static_cast<Recorder*>(owner)->closes.push_back({conn_id, addr, port});
    return true;
  }
  static bool OnConnect(void* owner, int conn_id, int success, const char* addr, int32_t port) {
    static_cast<Recorder*>(owner)->connects.push_back({conn_id, success, addr, port});
    return true;
  }
  static bool OnRead(void* owner, int conn_id, const char* data, uint64_t count) {
    auto* self = static_cast<Recorder*>(owner);
    self->chunks.push_back({conn_id, std::string(data, count)});
    if (self->after_read) self->after_read(conn_id, count);
    return true;
  }
};

inline int StartLoopback(CNetWork& engine, Recorder& recorder, const char* addr = "127.0.0.1") {
  return engine.StartServer(addr, 0, &Recorder::OnAccept, &Recorder::OnClose, &Recorder::OnRead,
                            &recorder);
}

// A blocking client socket connected to addr:port, or -1. With `source`,
// the socket is bound to that address of the same family first (another
// loopback address, 127.0.0.2, makes another peer).
inline int ConnectClient(const char* addr, int port, const char* source = nullptr) {
  sockaddr_storage target{};
  socklen_t length = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&target);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
  if (inet_pton(AF_INET, addr, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*in4);
  } else if (inet_pton(AF_INET6, addr, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*in6);
  } else {
    return -1;
  }
  // Winsock's sockets are kernel handles, whose values fit in an int.
  const int fd = static_cast<int>(socket(target.ss_family, SOCK_STREAM, 0));
  if (fd < 0) return -1;
  if (source != nullptr) {
    sockaddr_storage local = target;
    if (target.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
      inet_pton(AF_INET, source, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    } else {
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
      inet_pton(AF_INET6, source, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
      CloseClient(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    CloseClient(fd);
    return -1;
  }
  return fd;
}

inline int LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Winsock takes the length as an int.
    const int length = static_cast<int>(bytes.size() - sent);
    const ssize_t n = send(fd, bytes.data() + sent, length, kNoSignal);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What a client socket has received so far, without waiting; `eof` is set
// once the peer has closed its sending side.
struct ClientReader {
  explicit ClientReader(int socket) : fd(socket) {}
  int fd;
  std::string bytes;
  bool eof = false;

#if defined(_WIN32)
  // Winsock has no per-call non-blocking flag: a zero-time wait says whether
  // a receive would return at once.
  ssize_t ReceiveNow(char* chunk, int size) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(fd), &readable);
    timeval now{0, 0};
    const int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == 0) {
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    }
    if (ready < 0) return -1;
    return recv(static_cast<SOCKET>(fd), chunk, size, 0);
  }
  static bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
#else
  ssize_t ReceiveNow(char* chunk, size_t size) { return recv(fd, chunk, size, MSG_DONTWAIT); }
  static bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

  void Poll() {
    char chunk[65536];
    while (!eof) {
      const ssize_t n = ReceiveNow(chunk, sizeof(chunk));
      if (n > 0) {
        bytes.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else {
        if (!WouldBlock()) eof = true;
        return;
      }
    }
  }
};

#if defined(_WIN32)
// Only an open socket has a type.
inline bool IsOpen(int fd) {
  int type = 0;
  int length = sizeof(type);
  return getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                    &length) == 0;
}
#else
inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
#endif

inline bool CanBindIpv6Loopback() {
  const int fd = static_cast<int>(socket(AF_INET6, SOCK_STREAM, 0));
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  CloseClient(fd);
  return ok;
}

// The exact start of a log line: "LEVEL, (function) message file:".
inline std::string LinePrefix(const std::string& level, const std::string& function,
                              const std::string& message, const std::string& file) {
  return level + ", (" + function + ") " + message + " " + file + ":";
}

inline int CountLines(const test_support::LogCapture& log, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : log.Lines())
    if (line.compare(0, prefix.size(), prefix) == 0) ++count;
  return count;
}

// A pump step: one non-blocking loop pass.
inline std::function<void()> Pass(CNetWork& engine) {
  return [&engine] { engine.Dispatch(true); };
}

// A pump step while a client reads: one non-blocking loop pass, then what
// the client has received.
inline std::function<void()> PassAndRead(CNetWork& engine, ClientReader& reader) {
  return [&engine, &reader] {
    engine.Dispatch(true);
    reader.Poll();
  };
}

// Connects a client (from `source` when given) to 127.0.0.1:port, a
// listener of `engine` whose owner is `recorder`, and pumps until the engine
// has accepted it. The client socket, or -1.
inline int ConnectAccepted(CNetWork& engine, const Recorder& recorder, int port,
                           const char* source = nullptr) {
  const size_t before = recorder.accepts.size();
  const int client = ConnectClient("127.0.0.1", port, source);
  if (client < 0) return -1;
  if (!test_support::PumpUntil(Pass(engine), [&] { return recorder.accepts.size() > before; })) {
    CloseClient(client);
    return -1;
  }
  return client;
}

// `size` bytes in which no short run repeats near another, so a piece lost,
// doubled or moved shows in a comparison.
inline std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// An engine with the write timing of the test's parameter, listening on
// loopback, with one client it has accepted.
class AcceptedClientTest : public ::testing::TestWithParam<WriteTiming> {
 protected:
  AcceptedClientTest() : engine_(GetParam()) {}

  void SetUp() override {
    const int listener_id = StartLoopback(engine_, recorder_);
    ASSERT_EQ(listener_id, 1);
    client_ = ConnectAccepted(engine_, recorder_, engine_.GetServerPort(listener_id));
    ASSERT_GE(client_, 0);
    conn_id_ = recorder_.accepts.back().conn_id;
  }
  void TearDown() override {
    if (client_ >= 0) CloseClient(client_);
  }

  CNetWork engine_;
  Recorder recorder_;
  int conn_id_ = 0;
  int client_ = -1;
};

}  // namespace network_test
