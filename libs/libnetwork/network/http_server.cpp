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
#include "network/http_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "network/network.h"
#include "network/http_server_handlers.h"
#include "network/listen_socket.h"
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

// The HTTP server's socket is kept from programs the process starts; its
// connections get no keep-alive probes.
constexpr network_internal::ListenSocketOptions kListenSocket{/*keep_alive=*/false,
                                                              /*close_on_exec=*/true};

}  // namespace

void HttpServerHandlers::OnRequest(evhttp_request* request, void* arg) {
  static_cast<CHttpServer*>(arg)->Dispatch(request);
}

void HttpServerHandlers::OnAnswered(evhttp_request* request, void* arg) {
  static_cast<CHttpServer*>(arg)->Answered(request);
}

bufferevent* HttpServerHandlers::NewConnection(event_base* base, void* arg) {
  auto* server = static_cast<CHttpServer*>(arg);
  server->accept_failing_ = false;
  // Without BEV_OPT_CLOSE_ON_FREE, as evhttp makes its own: evhttp then
  // closes the socket itself, as soon as the connection ends.
  bufferevent* bev = bufferevent_socket_new(base, -1, 0);
  // Without one evhttp makes its own, which goes uncounted.
  if (bev == nullptr) return nullptr;
  auto record = std::make_unique<CHttpServer::Connection>();
  record->server = server;
  record->bev = bev;
  record->sequence = ++server->last_sequence_;
  record->watch = evbuffer_add_cb(bufferevent_get_input(bev), &OnInput, record.get());
  record->deadline = evtimer_new(base, &OnHeaderDeadline, record.get());
  if (record->watch == nullptr || record->deadline == nullptr) {
    // evhttp then makes a buffer event of its own, which goes uncounted and
    // unwatched: memory is short for everything by then.
    if (record->watch != nullptr)
      evbuffer_remove_cb_entry(bufferevent_get_input(bev), record->watch);
    if (record->deadline != nullptr) event_free(record->deadline);
    bufferevent_free(bev);
    LOG_ERROR("CHttpServer::NewConnection", "no memory for a connection! port:%d", server->port_);
    return nullptr;
  }
  // A new connection's header window opens at once.
  if (server->limits_.header_deadline_seconds > 0) {
    const timeval deadline{server->limits_.header_deadline_seconds, 0};
    evtimer_add(record->deadline, &deadline);
  }
  const bool full =
      server->limits_.max_connections > 0 &&
      server->connections_ - server->endless_streams() >= server->limits_.max_connections;
  if (full) {
    CHttpServer::Connection* victim = server->OldestDisplaceable();
    if (victim != nullptr) victim->doomed = true;
  }
  server->records_[bev] = std::move(record);
  server->unadopted_.push_back(bev);
  event_active(server->adopt_event_, EV_TIMEOUT, 0);
  ++server->connections_;
  server->UpdateAccepting();
  return bev;
}

// Also frees the displaced connections: outside evhttp's own accept, and
// before any byte of the new ones is read.
void HttpServerHandlers::Adopt(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  auto* server = static_cast<CHttpServer*>(arg);
  std::vector<bufferevent*> made;
  made.swap(server->unadopted_);
  for (bufferevent* bev : made) {
    void* connection = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &connection);
    if (connection == nullptr) {
      server->Forget(bev);
      server->ConnectionClosed(nullptr);
      continue;
    }
    CHttpServer::Connection* record = server->Find(bev);
    if (record != nullptr) record->evcon = static_cast<evhttp_connection*>(connection);
    evhttp_connection_set_closecb(static_cast<evhttp_connection*>(connection), &OnClose, server);
  }
  std::vector<evhttp_connection*> doomed;
  for (const auto& entry : server->records_)
    if (entry.second->doomed && entry.second->evcon != nullptr)
      doomed.push_back(entry.second->evcon);
  for (evhttp_connection* connection : doomed) evhttp_connection_free(connection);
  // The adopted ones can now be displaced.
  server->UpdateAccepting();
}

// Bytes read from the client, before evhttp's read callback parses them.
void HttpServerHandlers::OnInput(evbuffer* /*buffer*/, const evbuffer_cb_info* info, void* arg) {
  if (info->n_added == 0) return;
  auto* record = static_cast<CHttpServer::Connection*>(arg);
  record->server->Watch(record, info->n_added);
}

// No log line: a slow client is the client's doing.
void HttpServerHandlers::OnHeaderDeadline(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  auto* record = static_cast<CHttpServer::Connection*>(arg);
  if (record->scan.complete() || record->answering || record->evcon == nullptr) return;
  evhttp_connection_free(record->evcon);
}

void HttpServerHandlers::OnClose(evhttp_connection* connection, void* arg) {
  static_cast<CHttpServer*>(arg)->ConnectionClosed(connection);
}

// evhttp's write callback for a stream's chunk: the queue is at or below
// the connection's write low mark.
void HttpServerHandlers::OnStreamWritten(evhttp_connection* connection, void* arg) {
  auto* server = static_cast<CHttpServer*>(arg);
  const auto found = server->StreamOn(connection);
  if (found != server->streams_.end()) server->CheckDrained(&found->second);
}

void HttpServerHandlers::OnDrainPass(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  static_cast<CHttpServer*>(arg)->CallDrained();
}

void HttpServerHandlers::Refuse(evconnlistener* /*listener*/, evutil_socket_t fd,
                                sockaddr* /*addr*/, int /*length*/, void* arg) {
  static_cast<CHttpServer*>(arg)->accept_failing_ = false;
  evutil_closesocket(fd);
}

// A failure that concerns one connection (a peer that reset before it was
// accepted) says nothing about the next, and is the peer's doing: it goes
// unlogged. Running out of descriptors or memory would otherwise make
// every loop pass retry: the listener rests until a connection closes or
// the retry delay passes.
void HttpServerHandlers::OnAcceptError(evconnlistener* /*listener*/, void* arg) {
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

void HttpServerHandlers::EndRest(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  auto* server = static_cast<CHttpServer*>(arg);
  server->resting_ = false;
  server->UpdateAccepting();
}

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

bool CHttpRequest::query_well_formed() const {
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request_);
  const char* text = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
  if (text == nullptr) return true;
  std::string_view rest(text);
  std::string decoded;
  while (true) {
    const size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const size_t equals = pair.find('=');
    if (!PercentDecode(pair.substr(0, equals), &decoded)) return false;
    if (equals != std::string_view::npos && !PercentDecode(pair.substr(equals + 1), &decoded))
      return false;
    if (end == std::string_view::npos) return true;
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

std::string CHttpRequest::local_address() const {
  evhttp_connection* connection = evhttp_request_get_connection(request_);
  if (connection == nullptr) return "";
  const evutil_socket_t fd = bufferevent_getfd(evhttp_connection_get_bufferevent(connection));
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      local.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
  if (evutil_inet_ntop(local.ss_family, address, text, sizeof(text)) == nullptr) return "";
  return text;
}

void CHttpRequest::MarkAuthorized() {
  if (server_ != nullptr) server_->MarkAuthorized(request_);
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

CHttpServer::CHttpServer(INetWork* engine, const HttpLimits& limits)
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
    reason =
        network_internal::ResolveErrorText(resolve_error, network_internal::kLibeventWords).text;
  } else {
    // The reason names the last address's error, without its step.
    network_internal::ListenFailure failure;
    for (const addrinfo* address = resolved.first(); address != nullptr && listener_ == nullptr;
         address = address->ai_next)
      listener_ = network_internal::NewBoundListener(
          base, nullptr, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_DISABLED,
          kHttpBacklog, *address, kListenSocket, &failure);
    if (listener_ == nullptr) reason = network_internal::ErrorText(failure.error).text;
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
  // The records' events go now; evhttp_free's closes then find no record.
  while (!records_.empty()) Forget(records_.begin()->first);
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
  const bool full = limits_.max_connections > 0 &&
                    connections_ - endless_streams() >= limits_.max_connections &&
                    OldestDisplaceable() == nullptr;
  if (resting_ || full) evconnlistener_disable(listener_);
  if (resting_ || !full) evconnlistener_disable(refuse_listener_);
  if (resting_) return;
  evconnlistener_enable(full ? refuse_listener_ : listener_);
}

void CHttpServer::ApplyIdleTimeouts(bufferevent* bev, bool reading) const {
  const timeval idle{limits_.idle_timeout_seconds, 0};
  const timeval* timeout = limits_.idle_timeout_seconds > 0 ? &idle : nullptr;
  bufferevent_set_timeouts(bev, reading ? timeout : nullptr, timeout);
}

// Every request passes here once it has been read whole. Its answer is
// timed by the client's progress: no read time-out (evhttp would otherwise
// cut an answer that takes longer than the idle time-out to write, its
// client having nothing to send meanwhile), a write time-out that each
// write renews, and a bounded read-ahead of what the client sends next.
void CHttpServer::Dispatch(evhttp_request* request) {
  Connection* record = FindFor(request);
  bool folded = false;
  if (record != nullptr) {
    folded = record->scan.folded();
    record->answering = true;
    evtimer_del(record->deadline);
    // What is left in the input is the start of the client's next request.
    record->scan.Reset();
    Watch(record, evbuffer_get_length(bufferevent_get_input(record->bev)));
    ApplyIdleTimeouts(record->bev, false);
    const size_t read_bound =
        limits_.max_header_bytes > 0 ? limits_.max_header_bytes : kReadChunkBytes;
    bufferevent_setwatermark(record->bev, EV_READ, 0, read_bound);
  }
  evhttp_request_set_on_complete_cb(request, &HttpServerHandlers::OnAnswered, this);
  if (folded || AmbiguousFraming(evhttp_request_get_input_headers(request))) {
    evhttp_send_error(request, 400, nullptr);
    return;
  }
  CHttpRequest handle(request, this);
  callback_(owner_, &handle);
}

void CHttpServer::Answered(evhttp_request* request) {
  Connection* record = FindFor(request);
  if (record == nullptr) return;
  record->answering = false;
  ApplyIdleTimeouts(record->bev, true);
  bufferevent_setwatermark(record->bev, EV_READ, 0, 0);
  if (record->scan.started() && !record->scan.complete() && limits_.header_deadline_seconds > 0) {
    const timeval deadline{limits_.header_deadline_seconds, 0};
    evtimer_add(record->deadline, &deadline);
  }
}

void CHttpServer::ConnectionClosed(evhttp_connection* connection) {
  if (connection != nullptr) Forget(evhttp_connection_get_bufferevent(connection));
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
