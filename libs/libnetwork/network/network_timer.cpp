// Repeating timers: one pure timeout event per timer, re-added at every
// expiry. Timer ids are never reused.
#include <event2/event.h>
#include <event2/util.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "log/log.h"
#include "network/network.h"
#include "network/network_internal.h"

using network_internal::FindOrLog;
using network_internal::IdFormat;
using network_internal::LengthenedTimeout;
using network_internal::LookupLines;

namespace {

constexpr int kMicrosPerSecond = 1000000;

constexpr LookupLines kDeleteTimerLookup{"DEBUG", "CNetWork::DeleteTimer", "timer id error! id:",
                                         "timer hander is null! id:", IdFormat::kWideWithLength};

int64_t IntervalMicros(const TimerCtx* ctx) {
  return int64_t{ctx->interval_sec} * kMicrosPerSecond + ctx->interval_usec;
}

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Arms the timer's event for `micros` from now, the end of its period by the
// steady clock kept in the record. libevent counts a timeout from the time it
// cached when the loop pass began; a handler run late in the pass (after slow
// ones) would get a period shorter than asked. Refreshing the cache makes it
// count from now. A failed re-arm leaves the timer without its event: it
// never fires again.
void Rearm(TimerCtx* ctx, int64_t micros) {
  ctx->due_usec = SteadyMicros() + micros;
  const timeval timeout = LengthenedTimeout(micros);
  event_base_update_cache_time(event_get_base(ctx->ev));
  if (event_add(ctx->ev, &timeout) == 0) return;
  event_free(ctx->ev);
  ctx->ev = nullptr;
  LOG_WARN("NetWork::on_timer", "alloc timer memory failed!");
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
  ctx->due_usec = SteadyMicros() + IntervalMicros(ctx);
  const timeval interval = LengthenedTimeout(IntervalMicros(ctx));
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
//
// The lengthened timeout keeps a coarse clock from firing early as long as it
// lags by less than a tick. Should it lag more (its tick stalled on a busy
// host, say), the expiry comes before the period is over by the steady
// clock: it is taken back, with no callback, and the timer armed for the
// rest of its period.
void CNetWork::on_timer(EventSocket /*fd*/, short /*events*/, void* arg) {
  auto* ctx = static_cast<TimerCtx*>(arg);
  if (ctx == nullptr) {
    LOG_ERROR("NetWork::on_timer", "ctx is null!");
    return;
  }
  const int64_t early_by = ctx->due_usec - SteadyMicros();
  if (early_by > 0 && ctx->ev != nullptr) {
    Rearm(ctx, early_by);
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

  if (ctx->repeat == -1 && ctx->ev != nullptr) Rearm(ctx, IntervalMicros(ctx));
  if (ctx->callback != nullptr)
    ctx->callback(ctx->owner, static_cast<int32_t>(ctx->id), static_cast<float>(elapsed));
}
