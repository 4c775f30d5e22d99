// What a dump records about the thread it is written for: why the process is
// ending and that thread's processor state at the moment it stopped.
//
// Each system has its own record (crash_state_linux.h, crash_state_windows.h);
// the crash guard only carries it from the route that filled it to the dump
// writer. No locks; the guard's own lock decides who may fill the synthetic
// record below.
#pragma once

namespace platform {

struct CrashState;

// Runs `procedure(state, argument)` with `state` describing the calling
// thread at this call, for an event that brings no state of its own:
// `reason` is the guard's reason code, `signal_number` the signal that is
// ending the thread or 0, and the processor state is that of a frame which
// stays on the stack while `procedure` runs, so that a debugger can walk
// from it into the code that raised the event. The dump must therefore be
// written before `procedure` returns. `state` is the process's one
// synthetic record: only the holder of the guard's lock may call this.
// Async-signal-safe.
void RunWithCallerState(int reason, int signal_number,
                        void (*procedure)(const CrashState* state, void* argument), void* argument);

// The system's id of the calling thread, as a debugger lists it.
// Async-signal-safe.
int ThisThreadId();

}  // namespace platform
