#include "service_signals.h"

#include <atomic>
#include <csignal>

#include "crash/crash_dump.h"
#include "log/log.h"
#include "platform/notice_signals.h"
#include "platform/platform.h"

namespace {

// The system ends a process 5 s after a console close whatever its handler
// does; waiting a little less leaves it to end the process itself.
constexpr int kCloseWaitMs = 4500;
constexpr int kCloseCheckMs = 10;

// Lock-free, so storing from a handler is async-signal-safe.
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_hang_up{false};
std::atomic<bool> g_stop_made{false};

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores it");
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores it");

// The first stop is the one to name; a second Ctrl+C changes nothing.
void NoteStop(int signal_number) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
}

// Only Windows routes it, on a thread of its own, where waiting blocks no
// code of the service: after a console close the system ends the process
// as soon as this returns, and the loop's stop would be cut short.
void NoteBreakAndWait(int signal_number) {
  NoteStop(signal_number);
  for (int waited = 0; waited < kCloseWaitMs && !g_stop_made.load(); waited += kCloseCheckMs)
    platform::SleepMilliseconds(kCloseCheckMs);
}

void NoteHangUp(int) { g_hang_up.store(true); }

}  // namespace

bool CServiceSignals::ListenForHangUp() {
  if (platform::RouteHangUp(NoteHangUp)) return true;
  LOG_ERROR("CServiceSignals::ListenForHangUp", "cannot route SIGHUP, it ends the service");
  return false;
}

bool CServiceSignals::ListenForStops() {
  CCrashDump::SetStopHandler(NoteStop);
  if (platform::RouteConsoleBreak(NoteBreakAndWait)) return true;
  LOG_ERROR("CServiceSignals::ListenForStops",
            "cannot route Ctrl+Break, it ends the service without its stop line");
  return false;
}

int CServiceSignals::StopSignal() { return g_stop_signal.load(); }

bool CServiceSignals::TakeHangUp() { return g_hang_up.exchange(false); }

void CServiceSignals::StopMade() { g_stop_made.store(true); }
