// The HTTP server over libevent's evhttp, on the engine's event base.
//
// Counting connections: libevent 2.1 hands an accepted socket to evhttp only
// from a listener bound to it, and tells nobody when a connection begins.
// What it does offer is a hook that makes each new connection's buffer
// event (evhttp_set_bevcb) and, once a connection is known, a close
// callback. A connection is counted when its buffer event is made; in the
// same loop pass, before any byte of it is read, the buffer event's
// callback argument (the evhttp connection) is looked up and given the close
// callback that counts it off. evhttp frees a buffer event only through
// bufferevent_free, which clears its callbacks and leaves the memory to a
// finalizer queued behind the lookup: a connection evhttp gave up while
// still setting it up is seen there as gone.
//
// Streams: a stream is a reply started with evhttp_send_reply_start and
// never ended. When its client goes, evhttp takes the request off the
// connection (it stays the user's, to be ended) and frees the connection,
// which calls the close callback: the request is ended there, which frees
// it. When the server closes a stream, or evhttp_free closes every
// connection, the request is still on its connection and goes with it.
//
// Pacing a stream: the connection's write low mark is kStreamLowMarkBytes,
// and each chunk is queued with evhttp's "written" callback, which its
// write callback calls whenever the queue has fallen to that mark. The
// owner's drained call is made from a pass of its own (drain_event_),
// never from inside evhttp's callbacks, so the owner may end or cut any
// stream from it. Ending a stream puts the mark back to 0 first: evhttp
// takes the reply as sent (and may close the connection) when its write
// callback runs, and with a higher mark that would be before the last
// bytes left.
#include "network/http_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>

#include <utility>

#include "log/log.h"
#include "network/network.h"
#include "network/network_internal.h"

namespace {

constexpr int kHttpBacklog = 128;
// Every other method is answered by evhttp itself; these reach the
// callback, which may refuse them with a status of its own.
constexpr uint16_t kAllowedMethods = EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST |
                                     EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                     EVHTTP_REQ_PATCH;

struct MethodName {
  evhttp_cmd_type command;
  const char* name;
};
constexpr MethodName kMethodNames[] = {
    {EVHTTP_REQ_GET, "GET"},     {EVHTTP_REQ_POST, "POST"},       {EVHTTP_REQ_HEAD, "HEAD"},
    {EVHTTP_REQ_PUT, "PUT"},     {EVHTTP_REQ_DELETE, "DELETE"},   {EVHTTP_REQ_OPTIONS, "OPTIONS"},
    {EVHTTP_REQ_TRACE, "TRACE"}, {EVHTTP_REQ_CONNECT, "CONNECT"}, {EVHTTP_REQ_PATCH, "PATCH"},
};

// A text of the system for a log line: Windows' end in a line break.
std::string LineText(const char* text) {
  std::string line = text != nullptr ? text : "";
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using AddrInfoList = network_internal::AddrInfoGuard;

int BoundPort(evutil_socket_t fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  if (bound.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

// A bound, non-blocking socket for `address`, or -1 with the system's error
// code in `error`.
evutil_socket_t BindSocket(const addrinfo* address, int* error) {
  const evutil_socket_t fd = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
  if (fd == static_cast<evutil_socket_t>(EVUTIL_INVALID_SOCKET)) {
    *error = EVUTIL_SOCKET_ERROR();
    return -1;
  }
  if (evutil_make_socket_nonblocking(fd) != 0 || evutil_make_socket_closeonexec(fd) != 0 ||
      evutil_make_listen_socket_reuseable(fd) != 0 ||
      bind(fd, address->ai_addr, static_cast<socklen_t>(address->ai_addrlen)) != 0) {
    *error = EVUTIL_SOCKET_ERROR();
    evutil_closesocket(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct HttpServerHandlers {
  static void OnRequest(evhttp_request* request, void* arg) {
    auto* server = static_cast<CHttpServer*>(arg);
    CHttpRequest handle(request, server);
    server->callback_(server->owner_, &handle);
  }

  static bufferevent* NewConnection(event_base* base, void* arg) {
    auto* server = static_cast<CHttpServer*>(arg);
    server->accept_failing_ = false;
    // Without BEV_OPT_CLOSE_ON_FREE, as evhttp makes its own: evhttp then
    // closes the socket itself, as soon as the connection ends.
    bufferevent* bev = bufferevent_socket_new(base, -1, 0);
    // Without one evhttp makes its own, which goes uncounted.
    if (bev == nullptr) return nullptr;
    server->unadopted_.push_back(bev);
    event_active(server->adopt_event_, EV_TIMEOUT, 0);
    ++server->connections_;
    server->UpdateAccepting();
    return bev;
  }

  static void Adopt(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
    auto* server = static_cast<CHttpServer*>(arg);
    std::vector<bufferevent*> made;
    made.swap(server->unadopted_);
    for (bufferevent* bev : made) {
      void* connection = nullptr;
      bufferevent_getcb(bev, nullptr, nullptr, nullptr, &connection);
      if (connection == nullptr) {
        server->ConnectionClosed(nullptr);
        continue;
      }
      evhttp_connection_set_closecb(static_cast<evhttp_connection*>(connection), &OnClose, server);
    }
  }

  static void OnClose(evhttp_connection* connection, void* arg) {
    static_cast<CHttpServer*>(arg)->ConnectionClosed(connection);
  }

  // evhttp's write callback for a stream's chunk: the queue is at or below
  // the connection's write low mark.
  static void OnStreamWritten(evhttp_connection* connection, void* arg) {
    auto* server = static_cast<CHttpServer*>(arg);
    const auto found = server->StreamOn(connection);
    if (found != server->streams_.end()) server->CheckDrained(&found->second);
  }

  static void OnDrainPass(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
    static_cast<CHttpServer*>(arg)->CallDrained();
  }

  // An ended stream's reply has left: its connection waits for the next
  // request under the idle time-out again.
  static void OnEndedStreamSent(evhttp_request* request, void* arg) {
    auto* server = static_cast<CHttpServer*>(arg);
    evhttp_connection* connection = evhttp_request_get_connection(request);
    if (connection == nullptr) return;
    const timeval idle{server->limits_.idle_timeout_seconds, 0};
    const timeval* timeout = server->limits_.idle_timeout_seconds > 0 ? &idle : nullptr;
    bufferevent_set_timeouts(evhttp_connection_get_bufferevent(connection), timeout, timeout);
  }

  static void Refuse(evconnlistener* /*listener*/, evutil_socket_t fd, sockaddr* /*addr*/,
                     int /*length*/, void* arg) {
    static_cast<CHttpServer*>(arg)->accept_failing_ = false;
    evutil_closesocket(fd);
  }

  // A failure that concerns one connection (a peer that reset before it was
  // accepted) says nothing about the next, and is the peer's doing: it goes
  // unlogged. Running out of descriptors or memory would otherwise make
  // every loop pass retry: the listener rests until a connection closes or
  // the retry delay passes.
  static void OnAcceptError(evconnlistener* /*listener*/, void* arg) {
    const int error = EVUTIL_SOCKET_ERROR();
    auto* server = static_cast<CHttpServer*>(arg);
    if (!network_internal::IsResourceError(error)) return;
    if (!server->accept_failing_) {
      network_internal::ErrorText text(error);
      LOG_ERROR("CHttpServer::OnAcceptError", "accept failed, listener paused! port:%d error:%s",
                server->port_, text.text);
      server->accept_failing_ = true;
    }
    const timeval delay = network_internal::LengthenedTimeout(int64_t{kAcceptRetryDelayMs} * 1000);
    if (evtimer_add(server->rest_timer_, &delay) != 0) return;
    server->resting_ = true;
    server->UpdateAccepting();
  }

  static void EndRest(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
    auto* server = static_cast<CHttpServer*>(arg);
    server->resting_ = false;
    server->UpdateAccepting();
  }
};

CHttpRequest::CHttpRequest(evhttp_request* request, CHttpServer* server)
    : request_(request), server_(server) {}

const char* CHttpRequest::method() const {
  const evhttp_cmd_type command = evhttp_request_get_command(request_);
  for (const MethodName& entry : kMethodNames)
    if (entry.command == command) return entry.name;
  return "OTHER";
}

std::string CHttpRequest::raw_path() const {
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request_);
  const char* path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
  return path != nullptr ? path : "";
}

// evhttp's own query parser decodes '+' as a space and stops at a NUL
// byte; the query is split here and each part decoded on its own.
bool CHttpRequest::query(const char* key, std::string* value) const {
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request_);
  const char* text = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
  if (text == nullptr || key == nullptr) return false;
  std::string_view rest(text);
  std::string decoded_key;
  while (true) {
    const size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    if (PercentDecode(name, &decoded_key) && decoded_key == key) {
      const std::string_view raw =
          equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      return PercentDecode(raw, value);
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

const char* CHttpRequest::header(const char* name) const {
  return evhttp_find_header(evhttp_request_get_input_headers(request_), name);
}

std::string CHttpRequest::body() const {
  evbuffer* input = evhttp_request_get_input_buffer(request_);
  std::string bytes(evbuffer_get_length(input), '\0');
  if (!bytes.empty()) evbuffer_copyout(input, &bytes[0], bytes.size());
  return bytes;
}

std::string CHttpRequest::peer() const {
  evhttp_connection* connection = evhttp_request_get_connection(request_);
  if (connection == nullptr) return "";
  char* address = nullptr;
  ev_uint16_t port = 0;
  evhttp_connection_get_peer(connection, &address, &port);
  return std::string(address != nullptr ? address : "") + ":" + std::to_string(port);
}

void CHttpRequest::Reply(int status, const char* content_type, std::string_view body) {
  if (content_type != nullptr)
    evhttp_add_header(evhttp_request_get_output_headers(request_), "Content-Type", content_type);
  evbuffer* bytes = evbuffer_new();
  if (bytes == nullptr || evbuffer_add(bytes, body.data(), body.size()) != 0) {
    LOG_ERROR("CHttpRequest::Reply", "no memory for a reply body! len:%llu",
              static_cast<unsigned long long>(body.size()));
    if (bytes != nullptr) evbuffer_free(bytes);
    evhttp_send_error(request_, 500, nullptr);
    return;
  }
  evhttp_send_reply(request_, status, nullptr, bytes);
  evbuffer_free(bytes);
}

void CHttpRequest::BeginChunked(int status, const char* content_type) {
  if (content_type != nullptr)
    evhttp_add_header(evhttp_request_get_output_headers(request_), "Content-Type", content_type);
  evhttp_send_reply_start(request_, status, nullptr);
}

void CHttpRequest::SendChunk(std::string_view bytes) {
  if (bytes.empty()) return;  // an empty chunk would end the body
  evbuffer* chunk = evbuffer_new();
  if (chunk == nullptr || evbuffer_add(chunk, bytes.data(), bytes.size()) != 0) {
    LOG_ERROR("CHttpRequest::SendChunk", "no memory for a chunk! len:%llu",
              static_cast<unsigned long long>(bytes.size()));
    if (chunk != nullptr) evbuffer_free(chunk);
    return;
  }
  evhttp_send_reply_chunk(request_, chunk);
  evbuffer_free(chunk);
}

void CHttpRequest::EndChunked() { evhttp_send_reply_end(request_); }

int CHttpRequest::BeginStream(int status, const char* content_type, HttpStreamClosedCallback closed,
                              HttpStreamDrainedCallback drained, void* owner, HttpStreamKind kind) {
  if (server_ == nullptr) return 0;
  return server_->OpenStream(request_, status, content_type, closed, drained, owner, kind);
}

bool CHttpRequest::PercentDecode(std::string_view text, std::string* decoded) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out.push_back(text[at]);
      continue;
    }
    const int high = at + 1 < text.size() ? HexDigit(text[at + 1]) : -1;
    const int low = at + 2 < text.size() ? HexDigit(text[at + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    at += 2;
  }
  *decoded = std::move(out);
  return true;
}

CHttpServer::CHttpServer(CNetWork* engine, const HttpLimits& limits)
    : engine_(engine), limits_(limits) {}

CHttpServer::~CHttpServer() { Release(); }

bool CHttpServer::Listen(const std::string& host, int port, HttpRequestCallback callback,
                         void* owner, std::string* error) {
  std::string reason;
  event_base* base = engine_ != nullptr ? engine_->GetEventBase() : nullptr;
  if (http_ != nullptr) {
    reason = "already listening";
  } else if (base == nullptr) {
    reason = "no event base";
  } else if (callback == nullptr) {
    reason = "no request callback";
  } else if (port < 0 || port > 65535) {
    reason = "port out of range";
  }
  if (!reason.empty()) {
    LOG_ERROR("CHttpServer::Listen", "cannot listen on %s:%d: %s", host.c_str(), port,
              reason.c_str());
    if (error != nullptr) *error = reason;
    return false;
  }

  AddrInfoList resolved;
  const int resolve_error = network_internal::ResolveListenAddress(
      host.empty() ? nullptr : host.c_str(), port, &resolved);
  if (resolve_error != 0) {
    reason = LineText(evutil_gai_strerror(resolve_error));
  } else {
    int socket_error = 0;
    for (const addrinfo* address = resolved.first(); address != nullptr && listener_ == nullptr;
         address = address->ai_next) {
      const evutil_socket_t fd = BindSocket(address, &socket_error);
      if (fd == -1) continue;
      listener_ = evconnlistener_new(base, nullptr, nullptr,
                                     LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_DISABLED,
                                     kHttpBacklog, fd);
      if (listener_ == nullptr) {
        socket_error = EVUTIL_SOCKET_ERROR();
        evutil_closesocket(fd);
      }
    }
    if (listener_ == nullptr) reason = network_internal::ErrorText(socket_error).text;
  }
  if (listener_ == nullptr) {
    LOG_ERROR("CHttpServer::Listen", "cannot listen on %s:%d: %s", host.c_str(), port,
              reason.c_str());
    if (error != nullptr) *error = reason;
    return false;
  }

  const evutil_socket_t fd = evconnlistener_get_fd(listener_);
  http_ = evhttp_new(base);
  if (http_ != nullptr) {
    if (limits_.max_header_bytes > 0)
      evhttp_set_max_headers_size(http_, static_cast<ev_ssize_t>(limits_.max_header_bytes));
    if (limits_.max_body_bytes > 0)
      evhttp_set_max_body_size(http_, static_cast<ev_ssize_t>(limits_.max_body_bytes));
    if (limits_.idle_timeout_seconds > 0) evhttp_set_timeout(http_, limits_.idle_timeout_seconds);
    evhttp_set_allowed_methods(http_, kAllowedMethods);
    // A reply carries the type its caller names, or none.
    evhttp_set_default_content_type(http_, nullptr);
    evhttp_set_gencb(http_, &HttpServerHandlers::OnRequest, this);
    evhttp_set_bevcb(http_, &HttpServerHandlers::NewConnection, this);
    refuse_listener_ =
        evconnlistener_new(base, &HttpServerHandlers::Refuse, this, LEV_OPT_DISABLED, 0, fd);
  }
  adopt_event_ = event_new(base, -1, 0, &HttpServerHandlers::Adopt, this);
  drain_event_ = event_new(base, -1, 0, &HttpServerHandlers::OnDrainPass, this);
  rest_timer_ = evtimer_new(base, &HttpServerHandlers::EndRest, this);
  if (refuse_listener_ == nullptr || adopt_event_ == nullptr || drain_event_ == nullptr ||
      rest_timer_ == nullptr || evhttp_bind_listener(http_, listener_) == nullptr) {
    // Until it is bound, the listener (and with it the socket) is ours.
    evconnlistener_free(listener_);
    listener_ = nullptr;
    Release();
    LOG_ERROR("CHttpServer::Listen", "cannot listen on %s:%d: out of memory", host.c_str(), port);
    if (error != nullptr) *error = "out of memory";
    return false;
  }
  evconnlistener_set_error_cb(listener_, &HttpServerHandlers::OnAcceptError);
  evconnlistener_set_error_cb(refuse_listener_, &HttpServerHandlers::OnAcceptError);
  callback_ = callback;
  owner_ = owner;
  port_ = BoundPort(fd);
  UpdateAccepting();
  return true;
}

// evhttp_free closes every connection, and each close comes back through
// OnClose: with no listener and no stream left it only counts.
void CHttpServer::Release() {
  streams_.clear();
  resting_ = false;
  if (refuse_listener_ != nullptr) evconnlistener_free(refuse_listener_);
  refuse_listener_ = nullptr;
  listener_ = nullptr;  // evhttp's
  if (adopt_event_ != nullptr) event_free(adopt_event_);
  adopt_event_ = nullptr;
  unadopted_.clear();
  if (drain_event_ != nullptr) event_free(drain_event_);
  drain_event_ = nullptr;
  if (rest_timer_ != nullptr) event_free(rest_timer_);
  rest_timer_ = nullptr;
  if (http_ != nullptr) evhttp_free(http_);
  http_ = nullptr;
}

void CHttpServer::UpdateAccepting() {
  if (listener_ == nullptr) return;
  const bool full =
      limits_.max_connections > 0 && connections_ - endless_streams() >= limits_.max_connections;
  if (resting_ || full) evconnlistener_disable(listener_);
  if (resting_ || !full) evconnlistener_disable(refuse_listener_);
  if (resting_) return;
  evconnlistener_enable(full ? refuse_listener_ : listener_);
}

int CHttpServer::endless_streams() const {
  int count = 0;
  for (const auto& entry : streams_)
    if (entry.second.kind == HttpStreamKind::kEndless) ++count;
  return count;
}

std::map<int, CHttpServer::Stream>::iterator CHttpServer::StreamOn(
    const evhttp_connection* connection) {
  for (auto at = streams_.begin(); at != streams_.end(); ++at)
    if (at->second.connection == connection) return at;
  return streams_.end();
}

void CHttpServer::ConnectionClosed(evhttp_connection* connection) {
  int ended_id = 0;
  Stream ended{};
  const auto found = connection != nullptr ? StreamOn(connection) : streams_.end();
  if (found != streams_.end()) {
    ended_id = found->first;
    ended = found->second;
    streams_.erase(found);
  }
  // Taken off its connection by evhttp: ending it frees it.
  if (ended_id != 0 && evhttp_request_get_connection(ended.request) == nullptr)
    evhttp_send_reply_end(ended.request);
  --connections_;
  // A closed connection gave back a descriptor.
  if (resting_) {
    resting_ = false;
    evtimer_del(rest_timer_);
  }
  UpdateAccepting();
  if (ended_id != 0 && ended.closed != nullptr) ended.closed(ended.owner, ended_id);
}

// The client sends nothing more that matters once its stream has begun:
// reading goes on only so that its leaving is seen at once, with no time
// limit, and stops (leaving the bytes in the socket) once a header's worth
// is waiting. Writing keeps the time-out: output that does not move for as
// long gives the client up.
int CHttpServer::OpenStream(evhttp_request* request, int status, const char* content_type,
                            HttpStreamClosedCallback closed, HttpStreamDrainedCallback drained,
                            void* owner, HttpStreamKind kind) {
  if (kind == HttpStreamKind::kEndless && limits_.max_streams > 0 &&
      endless_streams() >= limits_.max_streams)
    return 0;
  evhttp_connection* connection = evhttp_request_get_connection(request);
  if (connection == nullptr) return 0;
  if (content_type != nullptr)
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", content_type);
  evhttp_send_reply_start(request, status, nullptr);
  bufferevent* bev = evhttp_connection_get_bufferevent(connection);
  const timeval write_timeout{limits_.idle_timeout_seconds, 0};
  bufferevent_set_timeouts(bev, nullptr,
                           limits_.idle_timeout_seconds > 0 ? &write_timeout : nullptr);
  const size_t read_bound =
      limits_.max_header_bytes > 0 ? limits_.max_header_bytes : kReadChunkBytes;
  bufferevent_setwatermark(bev, EV_READ, 0, read_bound);
  bufferevent_setwatermark(bev, EV_WRITE, kStreamLowMarkBytes, 0);
  const int id = ++last_stream_id_;
  Stream& stream = streams_[id];
  stream = Stream{request, connection, closed, drained, owner, kind, true, false};
  // The head alone is queued: the first drained call needs no write.
  CheckDrained(&stream);
  UpdateAccepting();
  return id;
}

bool CHttpServer::SendOnStream(int stream_id, std::string_view bytes) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return false;
  if (bytes.empty()) return true;  // an empty chunk would end the body
  evbuffer* chunk = evbuffer_new();
  if (chunk == nullptr || evbuffer_add(chunk, bytes.data(), bytes.size()) != 0) {
    LOG_ERROR("CHttpServer::SendOnStream", "no memory for a chunk! stream:%d len:%llu", stream_id,
              static_cast<unsigned long long>(bytes.size()));
    if (chunk != nullptr) evbuffer_free(chunk);
    return true;
  }
  evhttp_send_reply_chunk_with_cb(found->second.request, chunk,
                                  &HttpServerHandlers::OnStreamWritten, this);
  evbuffer_free(chunk);
  found->second.armed = true;
  return true;
}

void CHttpServer::CheckDrained(Stream* stream) {
  if (stream->drained == nullptr || !stream->armed || stream->drain_due) return;
  const size_t queued = evbuffer_get_length(
      bufferevent_get_output(evhttp_connection_get_bufferevent(stream->connection)));
  if (queued > kStreamLowMarkBytes) return;
  stream->drain_due = true;
  event_active(drain_event_, EV_TIMEOUT, 0);
}

// By id, one at a time: a call may end or cut any stream, this one
// included, or begin none (a stream begins only in a request's callback).
void CHttpServer::CallDrained() {
  std::vector<int> due;
  for (const auto& entry : streams_)
    if (entry.second.drain_due) due.push_back(entry.first);
  for (const int id : due) {
    const auto found = streams_.find(id);
    if (found == streams_.end() || !found->second.drain_due) continue;
    found->second.drain_due = false;
    found->second.armed = false;
    found->second.drained(found->second.owner, id);
  }
}

void CHttpServer::EndStream(int stream_id) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;
  evhttp_request* request = found->second.request;
  bufferevent* bev = evhttp_connection_get_bufferevent(found->second.connection);
  streams_.erase(found);
  bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
  bufferevent_setwatermark(bev, EV_READ, 0, 0);
  evhttp_request_set_on_complete_cb(request, &HttpServerHandlers::OnEndedStreamSent, this);
  evhttp_send_reply_end(request);
  UpdateAccepting();
}

size_t CHttpServer::StreamQueuedBytes(int stream_id) const {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return 0;
  return evbuffer_get_length(
      bufferevent_get_output(evhttp_connection_get_bufferevent(found->second.connection)));
}

// The record goes first, so the close that freeing the connection reports
// finds no stream to end or to tell about; the request goes with the
// connection.
void CHttpServer::CloseStream(int stream_id) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;
  evhttp_connection* connection = found->second.connection;
  streams_.erase(found);
  evhttp_connection_free(connection);
}
