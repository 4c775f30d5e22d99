// How the crash guard hears about the ways a process can die: faults, the
// abort/interrupt/terminate signals, and a per-thread stack to handle them on.
//
// Owned by no object: routing is process-wide state set up by the crash
// guard at installation, from one thread, before it can matter. Handlers run
// on whichever thread the event reaches, with every guard signal blocked.
// Everything marked async-signal-safe may be called from those handlers.
#pragma once

#include <signal.h>

#include "platform/crash_state.h"
#include "platform/crash_thread.h"

namespace platform {

// Called on the faulting thread, on that thread's alternate stack, with the
// fault's state. When it returns, the process dies of the fault signal as
// it would have without the handler. The result is the guard's verdict and
// is not consulted.
using FaultHandler = int (*)(const CrashState* state);

// Routes the fault signals (invalid memory access, bus error, arithmetic
// fault, illegal instruction, bad system call, breakpoint trap) to
// `handler`. From then on no component of the process can replace those
// routes: every signal-setting call for them changes nothing and reports
// that no handler was set. Also gives the calling thread its alternate
// stack. False when the routes could not be set.
bool RouteFaults(FaultHandler handler);

// A handler for SIGABRT, SIGINT or SIGTERM; nullptr stands for the default
// action, as in signal().
using EventHandler = void (*)(int signal_number);

// Routes one of SIGABRT, SIGINT, SIGTERM to `handler` (run with the guard
// signals blocked, on the alternate stack when the thread has one) and
// returns the handler it replaces: nullptr for the default action, or the
// value SIG_IGN stands for. Passing a returned value back restores it.
EventHandler RouteEventSignal(int signal_number, EventHandler handler);

// Ends the process as the signal's default action would (a fault or
// SIGABRT with its usual core-dump status, SIGINT/SIGTERM as killed),
// whatever handler is installed. Async-signal-safe.
[[noreturn]] void EndByDefaultAction(int signal_number);

// Ends the process at once with `exit_code`: no exit handlers, no flushing.
// Async-signal-safe.
[[noreturn]] void EndProcess(int exit_code);

// While it lives, the calling thread receives none of the guard's signals,
// so a handler of the guard cannot interrupt code that holds the guard's
// lock on the same thread. Async-signal-safe.
class CrashSignalsBlocked {
 public:
  CrashSignalsBlocked();
  ~CrashSignalsBlocked();
  CrashSignalsBlocked(const CrashSignalsBlocked&) = delete;
  CrashSignalsBlocked& operator=(const CrashSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace platform
