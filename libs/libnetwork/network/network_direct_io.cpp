// The event loop's own way to the socket of an accepted connection
// (kAfterRead): one receive straight into the receive buffer for each time
// the socket is readable, and the replies of one read callback sent at once
// with one send. The buffer event keeps the socket, the output and every
// outcome of writing; only what the socket does not take goes through it.
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "network/network.h"
#include "network/network_internal.h"

namespace {

// Collected replies above this leave their storage to the allocator once
// sent, so one large batch does not stay resident.
constexpr size_t kKeptReplyBytes = 1u << 20;

}  // namespace

bool CNetWork::ReadDirectly(ConnectorCtx* ctx) {
  ctx->read_event = event_new(base_, static_cast<evutil_socket_t>(ctx->socket),
                              EV_READ | EV_PERSIST, &CNetWork::on_readable, ctx);
  if (ctx->read_event == nullptr) return false;
  if (event_add(ctx->read_event, nullptr) == 0) return true;
  event_free(ctx->read_event);
  ctx->read_event = nullptr;
  return false;
}

void CNetWork::on_readable(EventSocket /*fd*/, short /*events*/, void* arg) {
  auto* ctx = static_cast<ConnectorCtx*>(arg);
  static_cast<CNetWork*>(ctx->engine)->ReceiveOnce(ctx);
}

// The end of the stream and a failed receive end the connection as they do
// when the buffer event meets them (on_event): the peer that ended its
// stream is answered first, and the owner hears of the close in both cases.
// A receive that filled the whole buffer may have left more of the stream in
// the socket; a peer that has reset meanwhile is let go now, as in on_read.
void CNetWork::ReceiveOnce(ConnectorCtx* ctx) {
  const auto fd = static_cast<evutil_socket_t>(ctx->socket);
  const int64_t received = network_internal::ReceiveSome(fd, receive_buffer_, kReadChunkBytes);
  if (received > 0) {
    if (!DeliverChunk(ctx, static_cast<size_t>(received))) return;
    if (static_cast<size_t>(received) == kReadChunkBytes && network_internal::HasPendingError(fd))
      CloseAndReport(ctx);
    return;
  }
  if (received < 0 && network_internal::IsRetryError(EVUTIL_SOCKET_ERROR())) return;
  if (received == 0 && DrainBeforeClose(ctx)) return;
  CloseAndReport(ctx);
}

void CNetWork::StopReading(ConnectorCtx* ctx) {
  if (ctx->read_event != nullptr)
    event_del(ctx->read_event);
  else
    bufferevent_disable(ctx->bev, EV_READ);
}

void CNetWork::StartReading(ConnectorCtx* ctx) {
  if (ctx->read_event != nullptr)
    event_add(ctx->read_event, nullptr);
  else
    bufferevent_enable(ctx->bev, EV_READ);
}

// A send that fails, or takes only part, leaves the rest to the output:
// libevent then writes it when the socket is writable, or meets the same
// error and reports it through on_event, as for any queued bytes.
void CNetWork::FlushReplies(ConnectorCtx* ctx) {
  collecting_ = nullptr;
  if (replies_.empty()) return;
  const int64_t sent = network_internal::SendSome(static_cast<evutil_socket_t>(ctx->socket),
                                                  replies_.data(), replies_.size());
  const size_t taken = sent > 0 ? static_cast<size_t>(sent) : 0;
  if (taken < replies_.size()) {
    bufferevent_write(ctx->bev, replies_.data() + taken, replies_.size() - taken);
    PauseReadingIfFull(ctx);
  }
  replies_.clear();
  if (replies_.capacity() > kKeptReplyBytes) replies_.shrink_to_fit();
}
