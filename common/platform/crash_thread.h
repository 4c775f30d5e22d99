// What every thread of the process does first so that a crash on it still
// reaches the crash guard, a stack overflow included.
#pragma once

namespace platform {

// Keeps room for the guard's handler on the calling thread's own stack
// budget (an alternate signal stack, or a guaranteed stack reserve), so that
// a stack overflow on it still reaches the guard. Every thread the process
// starts should call this first; the room is released when the thread ends.
// Safe to call more than once. False when no room could be reserved.
bool PrepareThreadForCrashes();

}  // namespace platform
