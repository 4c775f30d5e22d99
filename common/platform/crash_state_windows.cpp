#include "platform/crash_state_windows.h"

#include <cstring>

namespace platform {

namespace {

EXCEPTION_RECORD g_synthetic_record;
CONTEXT g_synthetic_context;
CrashState g_synthetic_state;

}  // namespace

// Not inlined, and not left by a tail call: the exception address is this
// call's return address, the guard's code right after the call, and the
// context is captured in this function's frame, which stays on the stack
// while `procedure` runs. The system's exception record has no field for a
// signal: the reason code is the exception code.
__attribute__((noinline)) void RunWithCallerState(int reason, int,
                                                  void (*procedure)(const CrashState*, void*),
                                                  void* argument) {
  std::memset(&g_synthetic_record, 0, sizeof(g_synthetic_record));
  g_synthetic_record.ExceptionCode = static_cast<DWORD>(reason);
  g_synthetic_record.ExceptionAddress = __builtin_return_address(0);
  RtlCaptureContext(&g_synthetic_context);
  g_synthetic_state.pointers.ExceptionRecord = &g_synthetic_record;
  g_synthetic_state.pointers.ContextRecord = &g_synthetic_context;
  procedure(&g_synthetic_state, argument);
  asm volatile("" ::: "memory");
}

int ThisThreadId() { return static_cast<int>(GetCurrentThreadId()); }

}  // namespace platform
