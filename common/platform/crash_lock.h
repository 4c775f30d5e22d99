// The lock that serialises the crash guard's handlers: one for the whole
// process.
//
// A handler may run on any thread at any moment, including inside the
// allocator or while another lock is held, so the lock allocates nothing,
// needs no initialisation and is never destroyed: a handler that fires
// late, after the guard has gone, still finds it valid. A waiter sleeps,
// without limit, until the lock is free. A handler of the guard must not
// interrupt the holder on the holder's own thread: on Linux it would wait
// for ever, so the holder keeps the guard's signals blocked
// (CrashSignalsBlocked, or the mask a route runs its handler with).
// Windows delivers none of those signals into a running thread, but a fault
// inside a handler of the guard still reaches the guard's filter on the same
// thread; there the holder's thread takes the lock again at once.
// Async-signal-safe.
#pragma once

namespace platform {

void AcquireCrashLock();
void ReleaseCrashLock();

}  // namespace platform
