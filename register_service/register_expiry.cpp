// CRegister's part of expiry: the engine's timer that has the registry
// sweep about once a second, and the loop's passes that go on with a sweep
// a slice left unfinished. What expires, when, and the sweep's slices are
// the registry's (registry.h).
#include "log/log.h"
#include "network/i_network.h"
#include "platform/platform.h"
#include "register.h"

namespace {

constexpr int kSweepIntervalMs = 1000;
constexpr int64_t kMsPerSecond = 1000;
// While a sweep waits for the log writer in the event loop, the loop
// checks again after this pause rather than spinning.
constexpr int kLogWaitMs = 1;

}  // namespace

bool CRegister::StartExpiry() {
  registry_.set_expire_ms(static_cast<int64_t>(config_.expire_seconds) * kMsPerSecond);
  if (registry_.expire_ms() == 0) return true;
  // The timer lives as long as the engine, which is the controller's.
  if (network_->CreateTimer(kSweepIntervalMs, &CRegister::on_expiry_timer, this) >= 0) return true;
  LOG_ERROR("CRegister::Start", "create expiry timer failed, expire:%d", config_.expire_seconds);
  return false;
}

void CRegister::on_expiry_timer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  static_cast<CRegister*>(owner)->SweepExpired();
}

void CRegister::SweepExpired() {
  swept_in_pass_ = true;
  registry_.Sweep();
}

void CRegister::ContinueSweep() {
  if (!registry_.sweep_pending() || swept_in_pass_) return;
  SweepExpired();
  // The writer needs the time more than a loop that would find the queue
  // still full; the default loop sleeps after every pass anyway.
  if (registry_.sweep_waits_for_log() && config_.loop == LoopMode::kEvent)
    platform::SleepMilliseconds(kLogWaitMs);
}
