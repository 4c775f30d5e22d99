#include "service_signals.h"

#include <atomic>
#include <csignal>

#include "crash/crash_dump.h"
#include "log/log.h"
#include "platform/hang_up.h"

namespace {

// Lock-free, so storing from a handler is async-signal-safe.
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_hang_up{false};

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores it");
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores it");

// The first stop is the one to name; a second Ctrl+C changes nothing.
void NoteStop(int signal_number) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
}

void NoteHangUp(int) { g_hang_up.store(true); }

}  // namespace

bool CServiceSignals::ListenForHangUp() {
  if (platform::RouteHangUp(NoteHangUp)) return true;
  LOG_ERROR("CServiceSignals::ListenForHangUp", "cannot route SIGHUP, it ends the service");
  return false;
}

void CServiceSignals::ListenForStops() { CCrashDump::SetStopHandler(NoteStop); }

int CServiceSignals::StopSignal() { return g_stop_signal.load(); }

bool CServiceSignals::TakeHangUp() { return g_hang_up.exchange(false); }
