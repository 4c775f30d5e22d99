// How the crash guard hears about the ways a process can die: faults, and
// the abort/interrupt/terminate signals of the C runtime.
//
// Owned by no object: routing is process-wide state set up by the crash
// guard at installation, from one thread, before it can matter. Handlers run
// on whichever thread the event reaches. Everything marked async-signal-safe
// may be called from those handlers.
#pragma once

#include <cstdint>

#include "platform/crash_state.h"
#include "platform/crash_thread.h"

namespace platform {

// Called on the faulting thread with the fault's state. When it returns, the
// process ends because of the fault: on Linux it dies of the fault's signal,
// on Windows the system ends it with the exception's code.
using FaultHandler = void (*)(const CrashState* state);

// Routes every fault to `handler`: on Linux the fault signals (invalid
// memory access, bus error, arithmetic fault, illegal instruction, bad
// system call, breakpoint trap), on Windows every exception that nothing
// else handles. From then on no component of the process can replace that
// route: every call that would changes nothing and reports that no handler
// was set. A stack overflow on the calling thread reaches `handler` too: on
// Linux the handler runs on the thread's alternate stack, which this gives
// the calling thread as PrepareThreadForCrashes does; Windows runs it on the
// room the system keeps at the end of the thread's own stack. False when
// the route could not be set.
bool RouteFaults(FaultHandler handler);

// A handler for SIGABRT, SIGINT or SIGTERM; nullptr stands for the default
// action, as in signal().
using EventHandler = void (*)(int signal_number);

// Routes one of SIGABRT, SIGINT, SIGTERM to `handler` and returns the
// handler it replaces: nullptr for the default action, or the value SIG_IGN
// stands for. Passing a returned value back restores it. On Linux the
// handler runs with the guard's signals blocked, on the alternate stack when
// the thread has one; on Windows it runs on the thread that raised the
// signal (for a console interrupt, on a thread the system starts), after the
// runtime has set the signal back to its default action.
EventHandler RouteEventSignal(int signal_number, EventHandler handler);

// Finishes a signal that reached a handler of the guard's while no guard is
// installed. On Linux the process ends as the signal's default action would
// (SIGABRT with its core-dump status, SIGINT and SIGTERM as killed),
// whatever handler is installed, and this does not return. On Windows the
// runtime has set the signal back to its default already: this returns, and
// the event goes on as after any handler that returns (abort() then ends the
// process with exit code 3). Async-signal-safe.
void ContinueWithoutGuard(int signal_number);

// Ends the process at once with `exit_code`: no exit handlers, no flushing.
// Async-signal-safe.
[[noreturn]] void EndProcess(int exit_code);

// While it lives, the calling thread receives none of the guard's signals,
// so a handler of the guard cannot interrupt code that holds the guard's
// lock on the same thread. Windows never runs those handlers in the middle
// of a thread's code, and there this does nothing. Async-signal-safe.
class CrashSignalsBlocked {
 public:
  CrashSignalsBlocked();
  ~CrashSignalsBlocked();
  CrashSignalsBlocked(const CrashSignalsBlocked&) = delete;
  CrashSignalsBlocked& operator=(const CrashSignalsBlocked&) = delete;

 private:
  // The guard's signals that the thread had blocked before, bit n - 1 for
  // signal n; they stay blocked afterwards.
  std::uint64_t already_blocked_ = 0;
};

}  // namespace platform
