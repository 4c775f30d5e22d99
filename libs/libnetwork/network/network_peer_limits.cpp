// What the peers of accepted connections can make the engine hold: how many
// connections at once, how much unsent output, and how long a vanished peer
// keeps its connection.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#if defined(_WIN32)
#include <mstcpip.h>
#endif

#include "log/log.h"
#include "network/network.h"
#include "network/network_internal.h"

using network_internal::Wide;

namespace {

// Probes after the idle time come at a third of it, three of them: a peer
// that vanished is let go within about twice the idle time.
constexpr int kKeepAliveProbes = 3;

int ProbeIntervalSeconds(int idle_seconds) { return idle_seconds >= 3 ? idle_seconds / 3 : 1; }

}  // namespace

bool CNetWork::RefuseOverCap(ListenerCtx* listener, EventSocket fd) {
  if (limits_.max_connections <= 0 || accepted_alive_ < limits_.max_connections) {
    if (refused_over_cap_ > 0) {
      LOG_INFO("NetWork::on_accept", "accepting again, refused:%llu listener address %s:%d",
               static_cast<unsigned long long>(refused_over_cap_), listener->address,
               listener->port);
      refused_over_cap_ = 0;
    }
    return false;
  }
  // Accepted and closed at once, so the peer learns it at once instead of
  // waiting in the kernel's queue; the peers already connected go on.
  evutil_closesocket(fd);
  ++counters_.refused_over_cap;
  if (refused_over_cap_++ == 0)
    LOG_WARN("NetWork::on_accept",
             "too many connections, closing new ones! max_connections:%d listener address %s:%d",
             limits_.max_connections, listener->address, listener->port);
  return true;
}

bool CNetWork::RefuseOverAddressCap(ListenerCtx* listener, EventSocket fd, const sockaddr* addr,
                                    PeerAddressKey* key) {
  key->length = 0;
  if (address_limit_ == nullptr || !PeerAddressKeyOf(addr, key)) return false;
  if (address_limit_->Admit(*key, listener->address, listener->port)) return false;
  // As at the global cap: the peer learns it at once.
  evutil_closesocket(fd);
  ++counters_.refused_per_address;
  return true;
}

void CNetWork::KeepAlive(EventSocket fd) {
  const int idle = limits_.keepalive_seconds;
  if (idle <= 0) return;
  const int interval = ProbeIntervalSeconds(idle);
#if defined(_WIN32)
  // Windows sends its own fixed number of probes.
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(idle) * 1000u;
  settings.keepaliveinterval = static_cast<ULONG>(interval) * 1000u;
  DWORD returned = 0;
  WSAIoctl(fd, SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0, &returned, nullptr,
           nullptr);
#else
  const int on = 1;
  const int probes = kKeepAliveProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
#endif
}

// Every change of an accepted connection's output passes here, so the total
// is exact whichever way bytes enter or leave.
void CNetWork::on_output_change(evbuffer* /*output*/, const evbuffer_cb_info* info, void* arg) {
  auto* engine = static_cast<CNetWork*>(arg);
  engine->queued_output_ += info->n_added;
  engine->queued_output_ -= info->n_deleted;
  if (engine->queued_output_ > engine->limits_.output_budget_bytes &&
      engine->budget_check_ != nullptr &&
      !event_pending(engine->budget_check_, EV_TIMEOUT, nullptr))
    event_active(engine->budget_check_, EV_TIMEOUT, 0);
}

void CNetWork::on_output_over_budget(EventSocket /*fd*/, short /*events*/, void* arg) {
  static_cast<CNetWork*>(arg)->EnforceOutputBudget();
}

// Only the connections over the budget pay: the one holding the most is
// the one a stalled or hostile reader has grown.
void CNetWork::EnforceOutputBudget() {
  while (queued_output_ > limits_.output_budget_bytes) {
    ConnectorCtx* largest = nullptr;
    size_t largest_bytes = 0;
    for (ConnectorCtx* ctx : connectors_) {
      if (ctx == nullptr || ctx->accepted == 0) continue;
      const size_t queued = evbuffer_get_length(bufferevent_get_output(ctx->bev));
      if (queued > largest_bytes) {
        largest = ctx;
        largest_bytes = queued;
      }
    }
    if (largest == nullptr) return;
    LOG_WARN("NetWork::on_output_over_budget",
             "queued output over budget, closing the largest! connector id:%llu addr %s:%d "
             "len:%llu total:%llu budget:%llu",
             Wide(largest->id), largest->address, largest->port,
             Wide(static_cast<int64_t>(largest_bytes)),
             static_cast<unsigned long long>(queued_output_),
             static_cast<unsigned long long>(limits_.output_budget_bytes));
    CloseAndReport(largest);
  }
}

void CNetWork::FreeBufferEvent(ConnectorCtx* ctx) {
  // Its socket is closed with the buffer event: the read event goes first.
  if (ctx->read_event != nullptr) {
    event_free(ctx->read_event);
    ctx->read_event = nullptr;
  }
  if (ctx->accepted != 0 && budget_check_ != nullptr) {
    evbuffer* output = bufferevent_get_output(ctx->bev);
    evbuffer_remove_cb(output, &CNetWork::on_output_change, this);
    queued_output_ -= evbuffer_get_length(output);
  }
  bufferevent_free(ctx->bev);
}
