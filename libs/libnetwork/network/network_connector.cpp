// Outbound connections. They live in the connections table beside accepted
// ones and are driven by the same handlers; the engine never reconnects.
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "log/log.h"
#include "network/network.h"
#include "network/network_internal.h"

using network_internal::CopyAddressText;
using network_internal::FindOrLog;
using network_internal::IdFormat;
using network_internal::LookupLines;

namespace {

constexpr LookupLines QueryLookup(const char* function) {
  return {"DEBUG", function, "id error! id:", "connector is null! id:", IdFormat::kSigned};
}
constexpr LookupLines kGetConnectorSockLookup = QueryLookup("CNetWork::GetConnectorSock");
constexpr LookupLines kDisconnectServerLookup = QueryLookup("CNetWork::DisconnectServer");
constexpr LookupLines kGetConnectorStatusLookup = QueryLookup("CNetWork::GetConnectorStatus");

}  // namespace

int CNetWork::ConnectServer(const char* addr, int32_t port, ConnectCallback connect_cb,
                            CloseCallback close_cb, ReadCallback read_cb, void* owner) {
  if (addr == nullptr || base_ == nullptr) {
    LOG_ERROR("CNetWork::ConnectServer", "addr is null!");
    return -1;
  }
  // Deferred handlers keep the outcome out of this call, even when the
  // connect fails or completes at once.
  bufferevent* bev =
      bufferevent_socket_new(base_, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (bev == nullptr) {
    LOG_ERROR("CNetWork::ConnectServer", "bufferevent_socket_new failed!");
    return -1;
  }
  ConnectorCtx* ctx = AllocConnector();
  if (ctx == nullptr) {
    bufferevent_free(bev);
    return -1;
  }
  bufferevent_setcb(bev, &CNetWork::on_read, &CNetWork::on_write, &CNetWork::on_event, ctx);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  // Without a DNS base the system resolver answers inside this call.
  if (bufferevent_socket_connect_hostname(bev, nullptr, AF_UNSPEC, addr, port) < 0) {
    // Refused at once (a port outside 1..65535): this connection would never
    // receive an event, so none is registered.
    LOG_ERROR("CNetWork::ConnectServer", "bufferevent_socket_connect");
    bufferevent_free(bev);
    FreeConnector(ctx);  // no id was issued yet
    return -1;
  }
  CopyAddressText(ctx->address, addr);
  ctx->port = port;
  ctx->status = kConnecting;
  ctx->socket = bufferevent_getfd(bev);
  ctx->bev = bev;
  ctx->owner = owner;
  ctx->engine = this;
  ctx->connect_cb = connect_cb;
  ctx->close_cb = close_cb;
  ctx->read_cb = read_cb;
  // With no socket (resolution failed) this fails, harmlessly.
  const int on = 1;
  setsockopt(static_cast<evutil_socket_t>(ctx->socket), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&on), sizeof(on));
  return IssueConnectorId(ctx);
}

int64_t CNetWork::GetConnectorSock(int conn_id) {
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kGetConnectorSockLookup);
  if (ctx == nullptr) return -1;
  return ctx->socket;
}

bool CNetWork::DisconnectServer(int conn_id) {
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kDisconnectServerLookup);
  if (ctx == nullptr) return false;
  return Shutdown(conn_id);
}

int CNetWork::GetConnectorStatus(int conn_id) {
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kGetConnectorStatusLookup);
  if (ctx == nullptr) return 0;
  return ctx->status;
}
