// A thread of execution for writing a dump on behalf of a thread that cannot
// write it itself (its stack is exhausted, or it must stay stopped so its
// registers can be recorded).
//
// The crash guard's lock ensures at most one dump thread runs at a time.
#pragma once

namespace platform {

// Reserves what the dump thread needs before anything can fail (on Linux
// its stack; Windows gives a new thread its stack itself). Call once at
// installation, from normal code. False when it could not be reserved
// (RunOnDumpThread then fails).
bool ReserveDumpThread();

// Runs `procedure(argument)` on a new thread and waits, without limit, for
// it to end. The procedure may only use async-signal-safe functions: on
// Linux the thread is a bare one that shares the caller's thread-local
// state. False when the thread could not be started, in which case
// `procedure` has not run. Async-signal-safe.
bool RunOnDumpThread(void (*procedure)(void*), void* argument);

}  // namespace platform
