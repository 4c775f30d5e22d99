// Listening sockets and the accept path.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <chrono>

#include "log/log.h"
#include "network/network.h"
#include "network/listen_socket.h"
#include "network/network_internal.h"

using network_internal::CopyAddressText;
using network_internal::FindOrLog;
using network_internal::IdFormat;
using network_internal::LookupLines;

namespace {

constexpr LookupLines ListenerLookup(const char* function) {
  return {"DEBUG", function, "id error! id:", "listener is null! id:", IdFormat::kSigned};
}
constexpr LookupLines kGetServerSockLookup = ListenerLookup("CNetWork::GetServerSock");
constexpr LookupLines kGetServerPortLookup = ListenerLookup("CNetWork::GetServerPort");
constexpr LookupLines kStopServerLookup = ListenerLookup("CNetWork::StopServer");

using network_internal::AddrInfoGuard;

// Address text and port of a peer; false for a family that is neither IPv4
// nor IPv6. A failed conversion leaves the text empty and is logged.
bool PeerAddress(const sockaddr* addr, char (&text)[kAddressTextBytes], int32_t* port) {
  text[0] = '\0';
  const void* raw = nullptr;
  if (addr->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    raw = &in4->sin_addr;
    *port = ntohs(in4->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    raw = &in6->sin6_addr;
    *port = ntohs(in6->sin6_port);
  } else {
    LOG_ERROR("NetWork::on_accept", "remote address type unknown!");
    return false;
  }
  if (evutil_inet_ntop(addr->sa_family, raw, text, sizeof(text)) == nullptr) {
    LOG_ERROR("NetWork::on_accept", "remote address error!");
    text[0] = '\0';
  }
  return true;
}

// As evconnlistener_new_bind makes its sockets: every accepted connection
// is kept alive.
constexpr network_internal::ListenSocketOptions kListenSocket{/*keep_alive=*/true,
                                                              /*close_on_exec=*/false};

}  // namespace

int CNetWork::StartServer(const char* addr, int32_t port, AcceptCallback accept_cb,
                          CloseCallback close_cb, ReadCallback read_cb, void* owner) {
  if (addr == nullptr) {
    LOG_ERROR("CNetWork::StartServer", "addr is null!");
    return -1;
  }
  // Every line names the address as the record will hold it.
  char address[kAddressTextBytes];
  CopyAddressText(address, addr);
  if (base_ == nullptr) {
    LOG_ERROR("CNetWork::StartServer", "event base is null! addr %s:%d", address, port);
    return -1;
  }

  AddrInfoGuard resolved;
  // An empty address asks for the wildcard address.
  const char* host = addr[0] != '\0' ? addr : nullptr;
  const int resolve_error = network_internal::ResolveListenAddress(host, port, &resolved);
  if (resolve_error != 0 || resolved.first() == nullptr) {
    LOG_ERROR("CNetWork::StartServer", "failed to get addr info of %s:%d", address, port);
    if (resolve_error != 0) {
      const network_internal::ResolveErrorText reason(resolve_error);
      LOG_ERROR("CNetWork::StartServer", "cannot resolve %s:%d: %s", address, port, reason.text);
    }
    return -1;
  }
  const addrinfo* first = resolved.first();
  if (first->ai_family == AF_INET) {
    LOG_DEBUG("CNetWork::StartServer", "listen with ipv4");
  } else if (first->ai_family == AF_INET6) {
    LOG_DEBUG("CNetWork::StartServer", "listen with ipv6");
  } else {
    LOG_ERROR("CNetWork::StartServer", "remote address type unknown!");
    return -1;
  }

  ListenerCtx* ctx = AllocListener();
  if (ctx == nullptr) {
    LOG_ERROR("CNetWork::StartServer", "alloc listener memory failed! addr %s:%d", address, port);
    return -1;
  }
  CopyAddressText(ctx->address, address);
  ctx->port = port;
  ctx->engine = this;
  ctx->owner = owner;
  ctx->accept_cb = accept_cb;
  ctx->close_cb = close_cb;
  ctx->read_cb = read_cb;

  network_internal::ListenFailure failure;
  ctx->listener = network_internal::NewBoundListener(
      base_, &CNetWork::on_accept, ctx, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, kListenBacklog,
      *first, kListenSocket, &failure);
  if (ctx->listener == nullptr) {
    LOG_ERROR("CNetWork::StartServer", "could not create a listener! addr %s:%d", address, port);
    const network_internal::ErrorText reason(failure.error);
    LOG_ERROR("CNetWork::StartServer", "cannot listen on %s:%d: %s: %s", address, port,
              failure.step, reason.text);
    FreeListener(ctx);  // its id is still 0: nothing goes on the free stack
    return -1;
  }
  evconnlistener_set_error_cb(ctx->listener, &CNetWork::on_accept_error);
  ctx->socket = evconnlistener_get_fd(ctx->listener);
  if (port == 0) {
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(static_cast<evutil_socket_t>(ctx->socket), reinterpret_cast<sockaddr*>(&bound),
                    &length) == 0) {
      if (bound.ss_family == AF_INET)
        ctx->port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
      else if (bound.ss_family == AF_INET6)
        ctx->port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
  }
  return IssueListenerId(ctx);
}

int32_t CNetWork::GetServerSock(int listener_id) {
  ListenerCtx* ctx = FindOrLog(listeners_, listener_id, kGetServerSockLookup);
  if (ctx == nullptr) return -1;
  return static_cast<int32_t>(ctx->socket);
}

int CNetWork::GetServerPort(int listener_id) {
  ListenerCtx* ctx = FindOrLog(listeners_, listener_id, kGetServerPortLookup);
  if (ctx == nullptr) return -1;
  return ctx->port;
}

bool CNetWork::StopServer(int listener_id) {
  ListenerCtx* ctx = FindOrLog(listeners_, listener_id, kStopServerLookup);
  if (ctx == nullptr) return false;
  evconnlistener_free(ctx->listener);
  FreeListener(ctx);
  listeners_[static_cast<size_t>(listener_id)] = nullptr;
  return true;
}

void CNetWork::on_accept(evconnlistener* listener, EventSocket fd, sockaddr* addr, int /*socklen*/,
                         void* arg) {
  char remote[kAddressTextBytes];
  int32_t remote_port = 0;
  // A socket for which no connection is made is closed here, so none leaks.
  if (!PeerAddress(addr, remote, &remote_port)) {
    evutil_closesocket(fd);
    return;
  }
  auto* ctx = static_cast<ListenerCtx*>(arg);
  if (ctx == nullptr) {
    char local[kAddressTextBytes];
    int32_t local_port = 0;
    network_internal::LocalAddress(evconnlistener_get_fd(listener), local, &local_port);
    LOG_ERROR("NetWork::on_accept", "ctx is null! listener address%s:%d ,remote address%s:%d",
              local, local_port, remote, remote_port);
    evutil_closesocket(fd);
    return;
  }
  if (ctx->accept_skipped > 0) {
    LOG_INFO("NetWork::on_accept",
             "accepting again, failed accepts skipped:%llu listener address %s:%d",
             static_cast<unsigned long long>(ctx->accept_skipped), ctx->address, ctx->port);
    ctx->accept_skipped = 0;
  }
  ctx->accept_failing = 0;
  ctx->engine->PaceAccepts(ctx);
  if (ctx->engine->RefuseOverCap(ctx, fd)) return;
  PeerAddressKey key;
  if (ctx->engine->RefuseOverAddressCap(ctx, fd, addr, &key)) return;
  // The accept callback may stop this listener: keep what the lines need.
  char listener_address[kAddressTextBytes];
  CopyAddressText(listener_address, ctx->address);
  const int32_t listener_port = ctx->port;
  CNetWork* engine = ctx->engine;
  if (OnAccept(engine, ctx, fd, remote, remote_port, &key) == 0) {
    // No connection took the count.
    if (engine->address_limit_ != nullptr) engine->address_limit_->Release(key);
    LOG_ERROR("NetWork::on_accept", "on accept failed! listener address %s:%d ,remote address%s:%d",
              listener_address, listener_port, remote, remote_port);
    evutil_closesocket(fd);
    return;
  }
  LOG_DEBUG("NetWork::on_accept", "accept new connect %s:%d, listener address%s:%d", remote,
            remote_port, listener_address, listener_port);
}

int CNetWork::OnAccept(CNetWork* engine, ListenerCtx* listener, EventSocket fd, const char* addr,
                       int32_t port, const PeerAddressKey* key) {
  ConnectorCtx* ctx = engine->AllocConnector();
  if (ctx == nullptr) {
    LOG_ERROR("CNetWork::OnAccept", "alloc connector memory failed ! listener address %s:%d",
              listener->address, listener->port);
    return 0;
  }
  CopyAddressText(ctx->address, addr);
  ctx->port = port;
  ctx->status = kConnected;
  ctx->socket = fd;
  ctx->engine = engine;
  ctx->owner = listener->owner;
  ctx->close_cb = listener->close_cb;
  ctx->read_cb = listener->read_cb;

  ctx->bev = bufferevent_socket_new(engine->base_, fd, BEV_OPT_CLOSE_ON_FREE);
  if (ctx->bev == nullptr) {
    LOG_ERROR("CNetWork::OnAccept",
              "error constructing bufferevent! listener address%s:%d ,remote address%s:%d",
              listener->address, listener->port, addr, port);
    engine->FreeConnector(ctx);  // no id was issued yet
    return 0;
  }
  bufferevent_setcb(ctx->bev, &CNetWork::on_read, &CNetWork::on_write, &CNetWork::on_event, ctx);
  const bool reads_directly =
      engine->write_timing_ == WriteTiming::kAfterRead && engine->ReadDirectly(ctx);
  bufferevent_enable(ctx->bev, reads_directly ? EV_WRITE : EV_READ | EV_WRITE);
  if (engine->budget_check_ != nullptr)
    evbuffer_add_cb(bufferevent_get_output(ctx->bev), &CNetWork::on_output_change, engine);
  engine->KeepAlive(fd);
  ctx->accepted = 1;
  // Before the accept callback, which may close the connection.
  if (key != nullptr) ctx->peer_key = *key;
  ++engine->accepted_alive_;
  ++engine->counters_.accepted;
  const int conn_id = engine->IssueConnectorId(ctx);
  if (listener->accept_cb != nullptr)
    listener->accept_cb(listener->owner, listener->id, conn_id, ctx->address, port);
  return conn_id;
}

// Without this handler libevent retries a failing accept (descriptors
// exhausted) on every loop pass and warns each time. Instead the listener
// rests until a connection closes or the retry delay passes, and one line is
// logged per run of failures. An error that concerns one connection only
// (one reset before it was accepted, say) says nothing about the next, so
// accepting goes on at once: resting there would let any peer that resets
// hold up every other.
void CNetWork::on_accept_error(evconnlistener* /*listener*/, void* arg) {
  const int error = EVUTIL_SOCKET_ERROR();
  auto* ctx = static_cast<ListenerCtx*>(arg);
  if (ctx == nullptr) return;
  if (!network_internal::IsResourceError(error)) {
    if (ctx->accept_skipped++ == 0) {
      network_internal::ErrorText text(error);
      LOG_WARN("NetWork::on_accept_error",
               "accept failed, connection skipped! listener address %s:%d error:%s", ctx->address,
               ctx->port, text.text);
    }
    return;
  }
  if (ctx->accept_failing == 0) {
    network_internal::ErrorText text(error);
    LOG_ERROR("NetWork::on_accept_error",
              "accept failed, listener paused! listener address %s:%d error:%s", ctx->address,
              ctx->port, text.text);
    ctx->accept_failing = 1;
  }
  ctx->engine->PauseAccepting(ctx);
}

void CNetWork::on_accept_retry(EventSocket /*fd*/, short /*events*/, void* arg) {
  auto* ctx = static_cast<ListenerCtx*>(arg);
  if (ctx == nullptr || ctx->accept_paused == 0) return;
  ctx->accept_paused = 0;
  evconnlistener_enable(ctx->listener);
}

void CNetWork::PauseAccepting(ListenerCtx* ctx) {
  RestListener(ctx, int64_t{kAcceptRetryDelayMs} * 1000);
}

// libevent's accept loop stops at once when its callback disables the
// listener. A timer due now fires after the loop's next look at the
// sockets, so every connection that has sent something is read before the
// listener accepts again.
void CNetWork::PaceAccepts(ListenerCtx* ctx) {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (ctx->turn_pass != passes_) {
    ctx->turn_pass = passes_;
    ctx->turn_began = now;
    return;
  }
  if (now - ctx->turn_began >= kAcceptTurnMicros) RestListener(ctx, 0);
}

void CNetWork::RestListener(ListenerCtx* ctx, int64_t delay_micros) {
  if (ctx->retry_timer == nullptr)
    ctx->retry_timer = evtimer_new(base_, &CNetWork::on_accept_retry, ctx);
  // Without a retry timer the listener stays enabled: busy, but it serves.
  if (ctx->retry_timer == nullptr) return;
  const timeval delay = network_internal::LengthenedTimeout(delay_micros);
  if (evtimer_add(ctx->retry_timer, &delay) != 0) return;
  evconnlistener_disable(ctx->listener);
  ctx->accept_paused = 1;
}

void CNetWork::ResumeAccepting() {
  for (ListenerCtx* ctx : listeners_) {
    if (ctx == nullptr || ctx->accept_paused == 0) continue;
    ctx->accept_paused = 0;
    evtimer_del(ctx->retry_timer);
    evconnlistener_enable(ctx->listener);
  }
}
