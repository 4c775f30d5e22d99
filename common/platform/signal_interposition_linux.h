// Keeps the crash guard's signal routes from being replaced.
//
// The executable itself defines every C library function that sets a
// signal's disposition; the dynamic linker binds every caller in the
// process (our code, libevent, the C++ runtime) to those definitions. For a
// signal marked as protected they change nothing and report the default
// disposition; for any other signal they forward to the C library.
//
// Process-wide state: the protected set only grows. Any thread may call
// these; the marks are atomic.
#pragma once

#include <signal.h>

namespace platform {

// The C library's own sigaction, which the protection does not apply to.
// Async-signal-safe (the C library's entry is looked up at start-up).
int RealSigaction(int signal_number, const struct sigaction* action, struct sigaction* previous);

// From now on, only RealSigaction can change `signal_number`'s disposition.
void ProtectSignal(int signal_number);

}  // namespace platform
