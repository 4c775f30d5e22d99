// A thread of execution for writing a dump on behalf of a thread that cannot
// write it itself (its stack is exhausted, or it must stay stopped so its
// registers can be recorded).
//
// One stack is reserved at installation; the crash guard's lock ensures at
// most one dump thread runs at a time.
#pragma once

namespace platform {

// Reserves the dump thread's stack. Call once at installation, from normal
// code. False when it could not be reserved (RunOnDumpThread then fails).
bool ReserveDumpThread();

// Runs `procedure(argument)` on a new thread using the reserved stack and
// waits, without limit, for it to end. The new thread shares the process
// but no thread-local state of its own: the procedure may only use
// async-signal-safe functions. False when the thread could not be started,
// in which case `procedure` has not run. Async-signal-safe.
bool RunOnDumpThread(void (*procedure)(void*), void* argument);

}  // namespace platform
