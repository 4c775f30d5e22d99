#include "frame_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "s2s_frame.h"

namespace limit_server {
namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr int kMaxEvents = 1024;
constexpr int kListenBacklog = 65535;  // the system caps it at its somaxconn
constexpr long kPassSleepNanos = 10 * 1000 * 1000;
// With deferred answers a connection may queue this much before its reading
// pauses until the next pass has sent it.
constexpr size_t kDeferredPendingBytes = 4 * 1024 * 1024;

void ReportFailure(const char* what) {
  std::fprintf(stderr, "limit_server: %s: %s\n", what, std::strerror(errno));
}

// The body's single field 1 as a string, when the body is exactly that in
// its usual encoding. Anything else is left to the schema's parser.
bool PlainStringField(const char* body, size_t bytes, std::string_view& text) {
  return s2s::DecodeStringBody(std::string_view(body, bytes), &text);
}

// As the service parses a request: the whole body, every required field.
bool ParseWithSchema(google::protobuf::MessageLite& request, const char* body, size_t bytes) {
  return request.ParsePartialFromArray(body, static_cast<int>(bytes)) && request.IsInitialized();
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

FrameServer::FrameServer(LoopOptions options) : options_(options), in_(kReadBytes) {}

FrameServer::~FrameServer() {
  for (auto& connection : by_fd_) {
    if (connection != nullptr) close(connection->fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool FrameServer::Listen(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    ReportFailure("socket");
    return false;
  }
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof(address);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, kListenBacklog) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ReportFailure("cannot listen on 127.0.0.1");
    return false;
  }
  port_ = ntohs(address.sin_port);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listen_fd_;
  if (epoll_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event) != 0) {
    ReportFailure("epoll");
    return false;
  }
  return true;
}

bool FrameServer::Run() {
  const bool polling = options_.mode == LoopMode::kPollSleep;
  const bool deferred = polling && options_.defer_write;
  epoll_event events[kMaxEvents];
  for (;;) {
    const int ready = epoll_wait(epoll_fd_, events, kMaxEvents, polling ? 0 : -1);
    if (ready < 0 && errno != EINTR) {
      ReportFailure("epoll_wait");
      return false;
    }
    // The pass's snapshot of what is ready is taken first, as libevent's
    // is: a request sent in answer to these writes waits for the next pass.
    if (deferred) FlushQueued();
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        AcceptAll();
      } else if (static_cast<size_t>(fd) < by_fd_.size() && by_fd_[fd] != nullptr) {
        OnEvents(*by_fd_[fd], events[i].events);
      }
    }
    if (polling) {
      const timespec pause{0, kPassSleepNanos};
      nanosleep(&pause, nullptr);
    }
  }
}

// A full descriptor table leaves the rest of the backlog waiting (and the
// level-triggered listener ready); the benchmark raises the limit instead.
void FrameServer::AcceptAll() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ReportFailure("accept");
      return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (static_cast<size_t>(fd) >= by_fd_.size()) by_fd_.resize(static_cast<size_t>(fd) + 1);
    by_fd_[fd] = std::make_unique<Connection>(fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ReportFailure("epoll_ctl");
      Close(*by_fd_[fd]);
      continue;
    }
    by_fd_[fd]->watched = EPOLLIN;
  }
}

bool FrameServer::OnEvents(Connection& connection, uint32_t events) {
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !ReadAndAnswer(connection)) return false;
  if ((events & EPOLLOUT) != 0) return SendPending(connection);
  return true;
}

bool FrameServer::ReadAndAnswer(Connection& connection) {
  const size_t held = connection.partial.size();
  if (in_.size() < held + kReadBytes) in_.resize(held + kReadBytes);
  if (held > 0) std::memcpy(in_.data(), connection.partial.data(), held);
  const ssize_t received = recv(connection.fd, in_.data() + held, in_.size() - held, 0);
  if (received < 0 && WouldBlock()) return true;
  if (received <= 0) {
    Close(connection);
    return false;
  }
  const size_t bytes = held + static_cast<size_t>(received);
  size_t used = 0;
  if (!AnswerFrames(bytes, used)) {
    out_.clear();
    Close(connection);
    return false;
  }
  connection.partial.assign(in_.data() + used, bytes - used);
  return Deliver(connection);
}

bool FrameServer::AnswerFrames(size_t bytes, size_t& used) {
  size_t at = 0;
  while (bytes - at >= s2s::kFrameHeaderBytes) {
    const s2s::FrameHeader header = s2s::DecodeFrameHeader(in_.data() + at);
    if (header.length < s2s::kFrameHeaderBytes || header.length > s2s::kMaxReceivedFrameBytes)
      return false;
    if (bytes - at < header.length) break;
    Answer(header.msg_id, in_.data() + at + s2s::kFrameHeaderBytes,
           header.length - s2s::kFrameHeaderBytes);
    at += header.length;
  }
  used = at;
  return true;
}

// A body the schema does not read goes unanswered, and so does a message
// the service does not serve: the service answers neither.
void FrameServer::Answer(uint32_t msg_id, const char* body, size_t bytes) {
  std::string_view text;
  switch (msg_id) {
    case s2s::kSetStateRequest:
      if (!PlainStringField(body, bytes, text)) {
        if (!ParseWithSchema(report_request_, body, bytes)) return;
        text = report_request_.val();
      }
      if (ReadReport(text, fields_)) records_.Put(fields_);
      out_ += records_.ReportAccepted();
      return;
    case s2s::kGetStateRequest:
      if (!PlainStringField(body, bytes, text)) {
        if (!ParseWithSchema(lookup_request_, body, bytes)) return;
        text = lookup_request_.name();
      }
      out_ += records_.Answer(text);
      return;
    default:
      return;
  }
}

bool FrameServer::Deliver(Connection& connection) {
  if (out_.empty()) return true;
  if (options_.defer_write || !connection.pending.empty()) {
    connection.pending += out_;
    out_.clear();
    if (options_.defer_write && !connection.queued) {
      connection.queued = true;
      flush_list_.push_back(connection.fd);
    }
    return Watch(connection);
  }
  ssize_t sent = send(connection.fd, out_.data(), out_.size(), MSG_NOSIGNAL);
  if (sent < 0 && !WouldBlock()) {
    out_.clear();
    Close(connection);
    return false;
  }
  if (sent < 0) sent = 0;
  if (static_cast<size_t>(sent) < out_.size()) connection.pending.assign(out_, sent);
  out_.clear();
  return Watch(connection);
}

bool FrameServer::SendPending(Connection& connection) {
  if (!connection.pending.empty()) {
    const ssize_t sent =
        send(connection.fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
    if (sent < 0 && !WouldBlock()) {
      Close(connection);
      return false;
    }
    if (sent > 0) connection.pending.erase(0, static_cast<size_t>(sent));
  }
  return Watch(connection);
}

// Reading goes on while the waiting answers stay under the bound (none at
// all when answers are written at once); writability matters only while
// answers wait and are not left to the next pass.
bool FrameServer::Watch(Connection& connection) {
  const size_t read_bound = options_.defer_write ? kDeferredPendingBytes : 0;
  uint32_t wanted = connection.pending.size() <= read_bound ? uint32_t{EPOLLIN} : 0u;
  if (!options_.defer_write && !connection.pending.empty()) wanted |= uint32_t{EPOLLOUT};
  if (wanted == connection.watched) return true;
  epoll_event event{};
  event.events = wanted;
  event.data.fd = connection.fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
    ReportFailure("epoll_ctl");
    Close(connection);
    return false;
  }
  connection.watched = wanted;
  return true;
}

void FrameServer::FlushQueued() {
  std::vector<int> queued;
  queued.swap(flush_list_);
  for (const int fd : queued) {
    if (static_cast<size_t>(fd) >= by_fd_.size() || by_fd_[fd] == nullptr) continue;
    Connection& connection = *by_fd_[fd];
    connection.queued = false;
    if (!SendPending(connection) || connection.pending.empty()) continue;
    connection.queued = true;  // the socket was full: the next pass tries again
    flush_list_.push_back(fd);
  }
}

void FrameServer::Close(Connection& connection) {
  const int fd = connection.fd;
  close(fd);  // which also takes it out of the epoll set
  by_fd_[fd].reset();
}

}  // namespace limit_server
