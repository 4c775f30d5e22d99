#include "network/network.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/log.h"
#include "network/network_internal.h"

namespace network_internal {

// Returns getaddrinfo's own result, 0 on success; the address list then belongs to the guard. With
// AI_PASSIVE a null host resolves to the wildcard address.
int ResolveListenAddress(const char* host, int port, AddrInfoGuard* resolved) {
  char port_text[16];
  std::snprintf(port_text, sizeof(port_text), "%d", port);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return getaddrinfo(host, port_text, &hints, resolved->out());
}

int32_t BaseClockLagMicros() {
#if !defined(_WIN32) && defined(CLOCK_MONOTONIC_COARSE)
  static_assert(!kPreciseBaseClock, "the lag is that of the coarse clock");
  // One tick, rounded up to whole microseconds. A system without the coarse
  // clock makes libevent fall back to the precise one, which does not lag.
  static const int32_t lag = [] {
    timespec tick{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &tick) != 0 ||
        clock_getres(CLOCK_MONOTONIC_COARSE, &tick) != 0)
      return int32_t{0};
    return static_cast<int32_t>(tick.tv_sec * 1000000 + (tick.tv_nsec + 999) / 1000);
  }();
  return lag;
#else
  return 0;
#endif
}

timeval LengthenedTimeout(int64_t micros) {
  constexpr int64_t kMicrosPerSecond = 1000000;
  if (micros > 0) micros += BaseClockLagMicros();
  timeval timeout{};
  timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(micros / kMicrosPerSecond);
  timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(micros % kMicrosPerSecond);
  return timeout;
}

void LocalAddress(evutil_socket_t fd, char (&text)[kAddressTextBytes], int32_t* port) {
  // Both outputs are reset first, so a failed getsockname leaves an empty text and port 0.
  text[0] = '\0';
  *port = 0;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  if (evutil_inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) == nullptr) text[0] = '\0';
  *port = ntohs(local.sin_port);
}

// An id inside the table whose slot is empty gets the null_entry text, any other the id_error
// text. Only the unsigned format adds the table length, and only for the second case.
void LogUnusableId(const LookupLines& lines, bool empty_slot, int id, size_t table_length,
                   const char* file, int line) {
  const char* text = empty_slot ? lines.null_entry : lines.id_error;
  if (lines.format == IdFormat::kSigned) {
    LogLine(lines.level, lines.function, file, line, "%s%d", text, id);
  } else if (empty_slot) {
    LogLine(lines.level, lines.function, file, line, "%s%llu", text, Wide(id));
  } else {
    LogLine(lines.level, lines.function, file, line, "%s%llu container:%llu", text, Wide(id),
            Wide(static_cast<int64_t>(table_length)));
  }
}

}  // namespace network_internal

namespace {

// Freed ids are reused last in, first out, so a table grows only past the
// largest number of records alive at once.
template <typename Record>
int IssueId(std::vector<Record*>& table, std::vector<int>& free_ids, Record* record) {
  // With 3 and then 5 freed, the next record gets 5. With nothing freed, a table holding only its
  // empty slot 0 issues 1.
  if (!free_ids.empty()) {
    record->id = free_ids.back();
    free_ids.pop_back();
    table[static_cast<size_t>(record->id)] = record;
  } else {
    record->id = static_cast<int32_t>(table.size());
    table.push_back(record);
  }
  return record->id;
}

}  // namespace

CNetWork::CNetWork(WriteTiming timing, const PeerLimits& limits)
    : write_timing_(timing), receive_buffer_(new char[kReadChunkBytes]), limits_(limits) {
  event_config* config = event_config_new();
  if (config == nullptr) {
    LOG_ERROR("CNetWork::CNetWork", "event_config_new failed!");
  } else {
    event_config_set_num_cpus_hint(config, 1);
    // Where the base's clock is the coarse one, the timers make up for its
    // lag (BaseClockLagMicros), so that none fires early either way.
    if (network_internal::kPreciseBaseClock)
      event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    base_ = event_base_new_with_config(config);
    owns_base_ = true;
    event_config_free(config);
  }
  if (base_ != nullptr && limits_.output_budget_bytes > 0)
    budget_check_ = event_new(base_, -1, 0, &CNetWork::on_output_over_budget, this);
  if (limits_.max_connections_per_address > 0)
    address_limit_ = std::make_unique<CPeerAddressLimit>(limits_.max_connections_per_address);
  // Slot 0 of every table stays empty, so 0 never names a record.
  listeners_.push_back(nullptr);
  connectors_.push_back(nullptr);
  timers_.push_back(nullptr);
}

CNetWork::~CNetWork() {
  // Closing every connection here is no peer leaving: no cap line for it.
  address_limit_.reset();
  for (ListenerCtx*& ctx : listeners_) {
    if (ctx == nullptr) continue;
    evconnlistener_free(ctx->listener);
    FreeListener(ctx);
    ctx = nullptr;
  }
  for (ConnectorCtx*& ctx : connectors_) {
    if (ctx == nullptr) continue;
    FreeBufferEvent(ctx);
    FreeConnector(ctx);
    ctx = nullptr;
  }
  for (size_t id = 1; id < timers_.size(); ++id)
    if (timers_[id] != nullptr) DeleteTimer(static_cast<int>(id));
  if (budget_check_ != nullptr) event_free(budget_check_);
  delete[] receive_buffer_;
  if (owns_base_ && base_ != nullptr) event_base_free(base_);
}

event_base* CNetWork::GetEventBase() { return base_; }

bool CNetWork::Dispatch(bool nonblock) {
  ++passes_;
  if (owns_base_ && base_ != nullptr)
    event_base_loop(base_, EVLOOP_ONCE | (nonblock ? EVLOOP_NONBLOCK : 0));
  return true;
}

ListenerCtx* CNetWork::AllocListener() {
  auto* ctx = static_cast<ListenerCtx*>(std::calloc(1, sizeof(ListenerCtx)));
  if (ctx == nullptr) LOG_DEBUG("CNetWork::AllocListener", "malloc failed!");
  return ctx;
}

ConnectorCtx* CNetWork::AllocConnector() {
  auto* ctx = static_cast<ConnectorCtx*>(std::calloc(1, sizeof(ConnectorCtx)));
  if (ctx == nullptr) LOG_DEBUG("CNetWork::AllocConnector", "malloc failed!");
  return ctx;
}

void CNetWork::FreeListener(ListenerCtx* ctx) {
  // Id 0 means the record never entered the table, so there is nothing to give back.
  if (ctx->id != 0 && static_cast<size_t>(ctx->id) < listeners_.size())
    free_listener_ids_.push_back(ctx->id);
  if (ctx->retry_timer != nullptr) event_free(ctx->retry_timer);
  std::free(ctx);
}

void CNetWork::FreeConnector(ConnectorCtx* ctx) {
  if (ctx->id != 0 && static_cast<size_t>(ctx->id) < connectors_.size())
    free_connector_ids_.push_back(ctx->id);
  if (delivering_ == ctx) delivering_ = nullptr;
  if (ctx->accepted != 0) {
    --accepted_alive_;
    ++counters_.closed;
    if (address_limit_ != nullptr) address_limit_->Release(ctx->peer_key);
  }
  if (collecting_ == ctx) {
    // Replies not yet written are dropped with the connection, like the
    // bytes still queued in its output.
    replies_.clear();
    collecting_ = nullptr;
  }
  std::free(ctx);
  // A closed connection gave back a descriptor: a listener resting after a
  // failed accept may accept again.
  ResumeAccepting();
}

void CNetWork::ReleaseConnector(ConnectorCtx* ctx) {
  // Read before the call, because FreeConnector frees the record.
  const int id = ctx->id;
  FreeConnector(ctx);
  connectors_[static_cast<size_t>(id)] = nullptr;
}

int CNetWork::IssueListenerId(ListenerCtx* ctx) {
  return IssueId(listeners_, free_listener_ids_, ctx);
}

int CNetWork::IssueConnectorId(ConnectorCtx* ctx) {
  return IssueId(connectors_, free_connector_ids_, ctx);
}
