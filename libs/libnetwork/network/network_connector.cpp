// Outbound connections. They live in the connections table beside accepted
// ones and are driven by the same handlers; the engine never reconnects.
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "log/log.h"
#include "network/network.h"
#include "network/network_internal.h"

using network_internal::CopyAddressText;
using network_internal::Find;
using network_internal::Lookup;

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
  ctx->status = 1;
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
  ConnectorCtx* ctx = nullptr;
  switch (Find(connectors_, conn_id, &ctx)) {
    case Lookup::kIdError:
      LOG_DEBUG("CNetWork::GetConnectorSock", "id error! id:%d", conn_id);
      return -1;
    case Lookup::kNullEntry:
      LOG_DEBUG("CNetWork::GetConnectorSock", "connector is null! id:%d", conn_id);
      return -1;
    case Lookup::kFound:
      break;
  }
  return ctx->socket;
}

bool CNetWork::DisconnectServer(int conn_id) {
  ConnectorCtx* ctx = nullptr;
  switch (Find(connectors_, conn_id, &ctx)) {
    case Lookup::kIdError:
      LOG_DEBUG("CNetWork::DisconnectServer", "id error! id:%d", conn_id);
      return false;
    case Lookup::kNullEntry:
      LOG_DEBUG("CNetWork::DisconnectServer", "connector is null! id:%d", conn_id);
      return false;
    case Lookup::kFound:
      break;
  }
  return Shutdown(conn_id);
}

int CNetWork::GetConnectorStatus(int conn_id) {
  ConnectorCtx* ctx = nullptr;
  switch (Find(connectors_, conn_id, &ctx)) {
    case Lookup::kIdError:
      LOG_DEBUG("CNetWork::GetConnectorStatus", "id error! id:%d", conn_id);
      return 0;
    case Lookup::kNullEntry:
      LOG_DEBUG("CNetWork::GetConnectorStatus", "connector is null! id:%d", conn_id);
      return 0;
    case Lookup::kFound:
      break;
  }
  return ctx->status;
}
