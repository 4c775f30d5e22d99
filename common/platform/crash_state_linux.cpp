#include "platform/crash_state_linux.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

CrashState g_synthetic_state;

}  // namespace

// Not inlined, and not left by a tail call: the captured frame is this
// function's own, which must stay on the stack while `procedure` runs.
[[gnu::noinline]] void RunWithCallerState(int reason, int signal_number,
                                          void (*procedure)(const CrashState*, void*),
                                          void* argument) {
  CrashState* state = &g_synthetic_state;
  *state = CrashState{};
  CaptureCallerState(state);
  state->reason = reason;
  state->signal = signal_number;
  procedure(state, argument);
  asm volatile("" ::: "memory");
}

int ThisThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace platform
