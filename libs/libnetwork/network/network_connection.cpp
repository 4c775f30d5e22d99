// Connection I/O: the buffer-event handlers, sending, shutdown and close.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstring>

#include "log/log.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "platform/platform.h"

using network_internal::CopyAddressText;
using network_internal::ErrorText;
using network_internal::FindOrLog;
using network_internal::IdFormat;
using network_internal::LookupLines;
using network_internal::Wide;

namespace {

// The most libevent reads from a socket at once (its evbuffer_read cap).
constexpr size_t kLargestReadBytes = 4096;
// Largest multi-part send gathered on the stack rather than in a buffer.
constexpr uint64_t kGatherOnStackBytes = 4096;

constexpr LookupLines ConnectionLookup(const char* level, const char* function) {
  return {level, function, "connector id error! connector id:", "connect is null! connector id:",
          IdFormat::kWideWithLength};
}
constexpr LookupLines kSendDataLookup = ConnectionLookup("DEBUG", "CNetWork::SendData");
constexpr LookupLines kShutdownLookup = ConnectionLookup("ERROR", "CNetWork::Shutdown");
constexpr LookupLines kCloseLookup = ConnectionLookup("ERROR", "CNetWork::Close");
constexpr LookupLines kWriteNowLookup = ConnectionLookup("DEBUG", "CNetWork::WriteNow");

void LogHandlerWithoutRecord(const char* function, bufferevent* bev) {
  char local[kAddressTextBytes];
  int32_t local_port = 0;
  network_internal::LocalAddress(bufferevent_getfd(bev), local, &local_port);
  LOG_ERROR(function, "ctx is null! addr:%s:%d", local, local_port);
}

}  // namespace

void CNetWork::on_read(bufferevent* bev, void* arg) {
  auto* ctx = static_cast<ConnectorCtx*>(arg);
  if (ctx == nullptr) {
    LogHandlerWithoutRecord("NetWork::on_read", bev);
    return;
  }
  // Delivery needs the engine to learn whether a callback closed the record.
  if (ctx->engine == nullptr) return;
  auto* engine = static_cast<CNetWork*>(ctx->engine);
  // A read as large as libevent takes at once may have left more of the
  // stream in the socket. A peer that has reset meanwhile is let go now:
  // reading the rest first would cost passes for requests nobody is left to
  // be answered, while new connections keep arriving.
  const bool more_may_wait = evbuffer_get_length(bufferevent_get_input(bev)) >= kLargestReadBytes;
  if (!engine->DeliverInput(ctx)) return;
  if (more_may_wait && ctx->status == kConnected &&
      network_internal::HasPendingError(static_cast<evutil_socket_t>(ctx->socket)))
    engine->CloseAndReport(ctx);
}

// Chunks follow the 64 KiB limit and the buffered amount, never a message
// boundary. After each call-out the record may be gone (the callback closed
// the connection): FreeConnector clears `delivering_`, and the loop then
// touches nothing more.
bool CNetWork::DeliverInput(ConnectorCtx* ctx) {
  evbuffer* input = bufferevent_get_input(ctx->bev);
  while (ctx->reading_paused == 0) {
    const int moved = evbuffer_remove(input, receive_buffer_, kReadChunkBytes);
    if (moved <= 0) return true;
    if (!DeliverChunk(ctx, static_cast<size_t>(moved))) return false;
  }
  return true;
}

bool CNetWork::DeliverChunk(ConnectorCtx* ctx, size_t count) {
  if (ctx->read_cb == nullptr) return true;
  counters_.bytes_received += count;
  delivering_ = ctx;
  // Collected replies may skip the output only when nothing waits in it:
  // bytes leave in the order they were sent.
  if (write_timing_ == WriteTiming::kAfterRead && ctx->status == kConnected &&
      ctx->shutdown_pending == 0 && evbuffer_get_length(bufferevent_get_output(ctx->bev)) == 0)
    collecting_ = ctx;
  // Two clock reads a chunk: the span is what a peer's read costs every
  // other peer waiting behind it.
  const int64_t began = platform::MonotonicNanoseconds();
  ctx->read_cb(ctx->owner, ctx->id, receive_buffer_, count);
  counters_.read_held.Observe(platform::MonotonicNanoseconds() - began);
  if (delivering_ != ctx) return false;
  delivering_ = nullptr;
  if (collecting_ == ctx) FlushReplies(ctx);
  return true;
}

bool CNetWork::QueueBytes(ConnectorCtx* ctx, const void* data, size_t len) {
  if (ctx == collecting_) {
    replies_.append(static_cast<const char*>(data), len);
    return true;
  }
  return bufferevent_write(ctx->bev, data, len) == 0;
}

void CNetWork::on_write(bufferevent* bev, void* arg) {
  auto* ctx = static_cast<ConnectorCtx*>(arg);
  if (ctx == nullptr) {
    LogHandlerWithoutRecord("NetWork::on_write", bev);
    return;
  }
  auto* engine = static_cast<CNetWork*>(ctx->engine);
  if (engine == nullptr) return;
  const size_t queued = evbuffer_get_length(bufferevent_get_output(bev));
  if (ctx->shutdown_pending != 0 && queued == 0) {
    ctx->shutdown_pending = 0;
    shutdown(static_cast<evutil_socket_t>(ctx->socket), network_internal::kShutdownSending);
  }
  if (ctx->draining != 0) {
    if (queued == 0) engine->CloseAndReport(ctx);
    return;
  }
  if (ctx->reading_paused != 0 && queued <= kOutputLowMarkBytes) engine->ResumeReading(ctx);
}

void CNetWork::PauseReadingIfFull(ConnectorCtx* ctx) {
  if (ctx->reading_paused != 0) return;
  const size_t queued = evbuffer_get_length(bufferevent_get_output(ctx->bev));
  if (queued <= kOutputHighMarkBytes) return;
  ctx->reading_paused = 1;
  ++counters_.paused_by_output;
  StopReading(ctx);
  // on_write runs once the output is down to the low mark.
  bufferevent_setwatermark(ctx->bev, EV_WRITE, kOutputLowMarkBytes, 0);
  LOG_DEBUG("CNetWork::SendData",
            "output over high mark, reading paused! connector id:%llu len:%llu", Wide(ctx->id),
            Wide(static_cast<int64_t>(queued)));
}

// Bytes the buffer event read before the pause are still in its input
// buffer; they are delivered now, ahead of anything the socket brings later.
// A connection with a read event has none: it stopped between two receives.
void CNetWork::ResumeReading(ConnectorCtx* ctx) {
  ctx->reading_paused = 0;
  bufferevent_setwatermark(ctx->bev, EV_WRITE, 0, 0);
  StartReading(ctx);
  LOG_DEBUG("NetWork::on_write", "output drained, reading resumed! connector id:%llu",
            Wide(ctx->id));
  DeliverInput(ctx);
}

void CNetWork::on_event(bufferevent* bev, short events, void* arg) {
  auto* ctx = static_cast<ConnectorCtx*>(arg);
  if (ctx == nullptr) {
    LOG_ERROR("NetWork::on_event", "ctx is null! events:%d", events);
    return;
  }
  if (ctx->engine == nullptr) LOG_ERROR("NetWork::on_event", "connector pNetWork is null!");
  // Callbacks get copies: the record is gone once Close returns, and its id
  // is then the next one issued.
  char address[kAddressTextBytes];
  CopyAddressText(address, ctx->address);
  const int32_t port = ctx->port;
  const int32_t id = ctx->id;
  void* const owner = ctx->owner;
  INetWork* const engine = ctx->engine;

  if (ctx->draining != 0 && (events & BEV_EVENT_TIMEOUT) != 0) {
    LOG_DEBUG("NetWork::on_event",
              "replies not taken, closing! connector id:%llu addr %s:%d len:%llu", Wide(id),
              address, port,
              Wide(static_cast<int64_t>(evbuffer_get_length(bufferevent_get_output(bev)))));
    static_cast<CNetWork*>(engine)->CloseAndReport(ctx);
    return;
  }
  if ((events & BEV_EVENT_EOF) != 0) {
    if (ctx->status != kConnected) {
      LOG_DEBUG("NetWork::on_event", "Connection closed! addr %s:%d connect status:%d",
                ctx->address, ctx->port, ctx->status);
      return;
    }
    // Requests that arrived before the end are answered before the close.
    if (engine != nullptr && static_cast<CNetWork*>(engine)->DrainBeforeClose(ctx)) return;
    const CloseCallback close_cb = ctx->close_cb;
    if (engine != nullptr) engine->Close(id);
    if (close_cb != nullptr) close_cb(owner, id, address, port);
  } else if ((events & BEV_EVENT_ERROR) != 0) {
    ErrorText text(EVUTIL_SOCKET_ERROR());
    if (ctx->status == kConnecting) {
      // A failed resolution has no socket error of its own: name its cause.
      const int dns_error = bufferevent_socket_get_dns_error(bev);
      LOG_DEBUG("NetWork::on_event", "connect failed! %s",
                dns_error != 0 ? evutil_gai_strerror(dns_error) : text.text);
      const ConnectCallback connect_cb = ctx->connect_cb;
      if (engine != nullptr) engine->Close(id);
      if (connect_cb != nullptr) connect_cb(owner, id, 0, address, port);
    } else if (ctx->status == kConnected) {
      const CloseCallback close_cb = ctx->close_cb;
      if (engine != nullptr) engine->Close(id);
      if (close_cb != nullptr) close_cb(owner, id, address, port);
    } else {
      LOG_DEBUG("NetWork::on_event",
                "got an error on the connection: %s addr %s:%d connect status:%d", text.text,
                ctx->address, ctx->port, ctx->status);
    }
  } else if ((events & BEV_EVENT_CONNECTED) != 0) {
    LOG_DEBUG("NetWork::on_event", "connect ok! addr %s:%d", ctx->address, ctx->port);
    ctx->status = kConnected;
    if (ctx->connect_cb != nullptr) ctx->connect_cb(owner, id, 1, ctx->address, port);
  } else {
    LOG_DEBUG("NetWork::on_event", "get unknown event %d addr %s:%d", events, ctx->address,
              ctx->port);
  }
}

bool CNetWork::SendData(int conn_id, const void* data, uint64_t len) {
  if (data == nullptr || len == 0) {
    LOG_DEBUG("CNetWork::SendData", "data error, len:%llu", static_cast<unsigned long long>(len));
    return false;
  }
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kSendDataLookup);
  if (ctx == nullptr) return false;
  if (!QueueBytes(ctx, data, len)) return false;
  counters_.bytes_sent += len;
  // Collected replies are not in the output yet: FlushReplies looks at the
  // mark once it has queued what the socket did not take.
  if (ctx != collecting_) PauseReadingIfFull(ctx);
  return true;
}

bool CNetWork::SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                        uint64_t len2) {
  if (data1 == nullptr || len1 == 0 || data2 == nullptr || len2 == 0) {
    LOG_DEBUG("CNetWork::SendData", "data error, len1:%llu len2:%llu",
              static_cast<unsigned long long>(len1), static_cast<unsigned long long>(len2));
    return false;
  }
  const void* const data[] = {data1, data2};
  const uint64_t lens[] = {len1, len2};
  return SendParts(conn_id, data, lens, 2);
}

bool CNetWork::SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                        uint64_t len2, const void* data3, uint64_t len3) {
  if (data1 == nullptr || len1 == 0 || data2 == nullptr || len2 == 0 || data3 == nullptr ||
      len3 == 0) {
    LOG_DEBUG("CNetWork::SendData", "data error, len1:%llu len2:%llu len3:%llu",
              static_cast<unsigned long long>(len1), static_cast<unsigned long long>(len2),
              static_cast<unsigned long long>(len3));
    return false;
  }
  const void* const data[] = {data1, data2, data3};
  const uint64_t lens[] = {len1, len2, len3};
  return SendParts(conn_id, data, lens, 3);
}

// The parts are gathered and enter the output in one step: no other send
// comes between them, and a failure queues none. Replies being collected
// are gathered where they are collected; a small frame (a reply header and
// its body) is gathered on the stack, so it costs no allocation; a larger
// one in a buffer of its own.
bool CNetWork::SendParts(int conn_id, const void* const* data, const uint64_t* lens, int count) {
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kSendDataLookup);
  if (ctx == nullptr) return false;
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += lens[i];
  if (ctx == collecting_) {
    for (int i = 0; i < count; ++i) replies_.append(static_cast<const char*>(data[i]), lens[i]);
    counters_.bytes_sent += total;
    return true;
  }
  if (total <= kGatherOnStackBytes) {
    char gathered[kGatherOnStackBytes];
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      std::memcpy(gathered + at, data[i], lens[i]);
      at += lens[i];
    }
    if (!QueueBytes(ctx, gathered, at)) return false;
    counters_.bytes_sent += total;
    PauseReadingIfFull(ctx);
    return true;
  }
  evbuffer* parts = evbuffer_new();
  if (parts == nullptr) return false;
  bool gathered = true;
  for (int i = 0; i < count && gathered; ++i) gathered = evbuffer_add(parts, data[i], lens[i]) == 0;
  const bool queued = gathered && bufferevent_write_buffer(ctx->bev, parts) == 0;
  evbuffer_free(parts);
  if (!queued) return false;
  counters_.bytes_sent += total;
  PauseReadingIfFull(ctx);
  return true;
}

bool CNetWork::Shutdown(int conn_id) {
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kShutdownLookup);
  if (ctx == nullptr) return false;
  if (ctx->socket == -1) {
    LOG_ERROR("CNetWork::Shutdown", "socket invalid!");
    return false;
  }
  // Replies collected before the shutdown go out ahead of it.
  if (ctx == collecting_) FlushReplies(ctx);
  // Shutting the socket down at once would cut off the bytes still queued
  // (and turn their write into an error); on_write finishes it when they are
  // out.
  if (evbuffer_get_length(bufferevent_get_output(ctx->bev)) > 0) {
    ctx->shutdown_pending = 1;
    return true;
  }
  return shutdown(static_cast<evutil_socket_t>(ctx->socket), network_internal::kShutdownSending) ==
         0;
}

// The buffer event keeps the front of its output frozen outside its own
// write handler, so the write here thaws it for the one call, as that
// handler does. The write event stays as it was: when it fires with the
// output empty, libevent clears it and calls on_write, which finishes a
// pending shutdown or drain and resumes reading as after any write.
bool CNetWork::WriteNow(int conn_id) {
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kWriteNowLookup);
  if (ctx == nullptr || ctx->status != kConnected) return false;
  if (ctx == collecting_) FlushReplies(ctx);
  evbuffer* output = bufferevent_get_output(ctx->bev);
  if (evbuffer_get_length(output) == 0) return true;
  evbuffer_unfreeze(output, 1);
  evbuffer_write(output, static_cast<evutil_socket_t>(ctx->socket));
  evbuffer_freeze(output, 1);
  return true;
}

bool CNetWork::Close(int conn_id) {
  ConnectorCtx* ctx = FindOrLog(connectors_, conn_id, kCloseLookup);
  if (ctx == nullptr) return false;
  LOG_DEBUG("CNetWork::Close", "force close connet! connector id:%llu status:%d", Wide(conn_id),
            ctx->status);
  FreeBufferEvent(ctx);
  ReleaseConnector(ctx);
  return true;
}

void CNetWork::CloseAndReport(ConnectorCtx* ctx) {
  // Callbacks get copies: the record is gone once Close returns.
  char address[kAddressTextBytes];
  CopyAddressText(address, ctx->address);
  const int32_t port = ctx->port;
  const int32_t id = ctx->id;
  void* const owner = ctx->owner;
  const bool connecting = ctx->status == kConnecting;
  const ConnectCallback connect_cb = ctx->connect_cb;
  const CloseCallback close_cb = ctx->close_cb;
  Close(id);
  if (connecting) {
    if (connect_cb != nullptr) connect_cb(owner, id, 0, address, port);
  } else if (close_cb != nullptr) {
    close_cb(owner, id, address, port);
  }
}

// The stream's end has been read, so every request the peer sent has been
// delivered; the connection stays until their replies are written, or until
// the drain time-out passes without any of them leaving (a peer that has
// stopped reading as well). Nothing more is read meanwhile.
bool CNetWork::DrainBeforeClose(ConnectorCtx* ctx) {
  if (evbuffer_get_length(bufferevent_get_output(ctx->bev)) == 0) return false;
  ctx->draining = 1;
  ctx->reading_paused = 0;
  StopReading(ctx);
  bufferevent_setwatermark(ctx->bev, EV_WRITE, 0, 0);
  if (limits_.drain_timeout_seconds > 0) {
    const timeval drain_timeout{limits_.drain_timeout_seconds, 0};
    bufferevent_set_timeouts(ctx->bev, nullptr, &drain_timeout);
  }
  return true;
}
