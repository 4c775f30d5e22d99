// Repeating timers: one pure timeout event per timer, re-added at every
// expiry. Timer ids are never reused.
#include <event2/event.h>
#include <event2/util.h>

#include <cstdlib>

#include "log/log.h"
#include "network/network.h"
#include "network/network_internal.h"

using network_internal::FindOrLog;
using network_internal::IdFormat;
using network_internal::LookupLines;

namespace {

constexpr int kMicrosPerSecond = 1000000;

constexpr LookupLines kDeleteTimerLookup{"DEBUG", "CNetWork::DeleteTimer", "timer id error! id:",
                                         "timer hander is null! id:", IdFormat::kWideWithLength};

// The timeout that expires no earlier than the interval by the true clock:
// the interval plus the most the base's clock can lag. An interval that is
// not positive (due on the next pass) cannot be early and stays as it is.
timeval ArmedInterval(const TimerCtx* ctx) {
  timeval armed{ctx->interval_sec, ctx->interval_usec};
  if (armed.tv_sec <= 0 && armed.tv_usec <= 0) return armed;
  armed.tv_usec += network_internal::BaseClockLagMicros();
  armed.tv_sec += armed.tv_usec / kMicrosPerSecond;
  armed.tv_usec %= kMicrosPerSecond;
  return armed;
}

}  // namespace

TimerCtx* CNetWork::AllocTimer() {
  auto* ctx = static_cast<TimerCtx*>(std::calloc(1, sizeof(TimerCtx)));
  if (ctx == nullptr) LOG_DEBUG("CNetWork::AllocTimer", "malloc failed!");
  return ctx;
}

int CNetWork::CreateTimer(int interval_ms, TimerCallback timer_cb, void* owner) {
  if (base_ == nullptr) {
    LOG_WARN("CNetWork::CreateTimer", "event base is null!");
    return -1;
  }
  TimerCtx* ctx = AllocTimer();
  if (ctx == nullptr) {
    LOG_WARN("CNetWork::CreateTimer", "alloc timer memory failed!");
    return -1;
  }
  ctx->ev = event_new(base_, -1, 0, &CNetWork::on_timer, ctx);
  if (ctx->ev == nullptr) {
    std::free(ctx);
    LOG_WARN("CNetWork::CreateTimer", "alloc timer event failed!");
    return -1;
  }
  ctx->interval_sec = interval_ms / 1000;
  ctx->interval_usec = (interval_ms % 1000) * 1000;
  const timeval interval = ArmedInterval(ctx);
  if (event_add(ctx->ev, &interval) != 0) {
    event_free(ctx->ev);
    std::free(ctx);
    LOG_WARN("CNetWork::CreateTimer", "alloc timer memory failed!");
    return -1;
  }
  ctx->id = static_cast<uint32_t>(timers_.size());
  ctx->repeat = -1;
  ctx->callback = timer_cb;
  ctx->owner = owner;
  timeval now{};
  evutil_gettimeofday(&now, nullptr);
  ctx->last_sec = now.tv_sec;
  ctx->last_usec = now.tv_usec;
  timers_.push_back(ctx);
  return static_cast<int>(ctx->id);
}

bool CNetWork::DeleteTimer(int timer_id) {
  TimerCtx* ctx = FindOrLog(timers_, timer_id, kDeleteTimerLookup);
  if (ctx == nullptr) return false;
  if (ctx->ev != nullptr) event_free(ctx->ev);  // also cancels a pending expiry
  std::free(ctx);
  timers_[static_cast<size_t>(timer_id)] = nullptr;
  return true;
}

// The next expiry is scheduled from now, not from the missed deadline, so a
// late handler delays every later period; the elapsed value tells the owner
// the true spacing. Re-arming comes before the callback because the callback
// may delete the timer: nothing of the record is touched after it returns.
void CNetWork::on_timer(EventSocket /*fd*/, short /*events*/, void* arg) {
  auto* ctx = static_cast<TimerCtx*>(arg);
  if (ctx == nullptr) {
    LOG_ERROR("NetWork::on_timer", "ctx is null!");
    return;
  }
  timeval now{};
  evutil_gettimeofday(&now, nullptr);
  int64_t seconds = now.tv_sec - ctx->last_sec;
  int64_t micros = now.tv_usec - ctx->last_usec;
  if (micros < 0) {
    micros += kMicrosPerSecond;
    seconds -= 1;
  }
  const double elapsed = static_cast<double>(micros) * 0.000001 + static_cast<double>(seconds);
  ctx->last_sec = now.tv_sec;
  ctx->last_usec = now.tv_usec;

  if (ctx->repeat == -1) {
    const timeval interval = ArmedInterval(ctx);
    // libevent counts a timeout from the time it cached when the loop pass
    // began; a handler run late in the pass (after slow ones) would get a
    // period shorter than its interval. Refreshing the cache makes it count
    // from now.
    event_base_update_cache_time(event_get_base(ctx->ev));
    if (event_add(ctx->ev, &interval) != 0) {
      event_free(ctx->ev);
      ctx->ev = nullptr;
      LOG_WARN("NetWork::on_timer", "alloc timer memory failed!");
    }
  }
  if (ctx->callback != nullptr)
    ctx->callback(ctx->owner, static_cast<int32_t>(ctx->id), static_cast<float>(elapsed));
}
