// The Linux dump's record of a thread: the signal information and the
// registers as the kernel hands them to a signal handler, which is what the
// core file's notes are built from.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <ucontext.h>

#include "platform/crash_state.h"

namespace platform {

struct CrashState {
  // The guard's reason code; 0 for a fault, whose signal information says why.
  int reason;
  // The signal that ended the thread (a fault, SIGABRT, SIGINT, SIGTERM), or 0.
  int signal;
  // The faulting instruction, or for a synthetic record the code right after
  // the point where the state was captured.
  uintptr_t address;
  // The signal's own information; all zero for events that are not faults.
  siginfo_t info;
  // The thread's registers at `address`.
  ucontext_t context;
};

// Records the calling function's processor state into `state` (context and
// address; reason, signal and info are left to the caller). Always inlined,
// so the state is that of the caller's own frame: the dump must be written
// before the caller returns, while the frame is still on the stack, so that
// a debugger can walk from it into the code that raised the event. The
// registers a debugger needs for that walk are kept (instruction and stack
// pointers and the callee-saved registers); the others are left as they
// were, so callers start from a zeroed record.
// Async-signal-safe.
[[gnu::always_inline]] inline void CaptureCallerState(CrashState* state) {
  greg_t* registers = state->context.uc_mcontext.gregs;
  asm volatile(
      "movq %%rbx, %c[rbx](%[at])\n\t"
      "movq %%rbp, %c[rbp](%[at])\n\t"
      "movq %%r12, %c[r12](%[at])\n\t"
      "movq %%r13, %c[r13](%[at])\n\t"
      "movq %%r14, %c[r14](%[at])\n\t"
      "movq %%r15, %c[r15](%[at])\n\t"
      "movq %%rsp, %c[rsp](%[at])\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "movq %%rax, %c[rip](%[at])\n"
      "1:"
      :
      : [at] "r"(registers), [rbx] "i"(REG_RBX * sizeof(greg_t)),
        [rbp] "i"(REG_RBP * sizeof(greg_t)), [r12] "i"(REG_R12 * sizeof(greg_t)),
        [r13] "i"(REG_R13 * sizeof(greg_t)), [r14] "i"(REG_R14 * sizeof(greg_t)),
        [r15] "i"(REG_R15 * sizeof(greg_t)), [rsp] "i"(REG_RSP * sizeof(greg_t)),
        [rip] "i"(REG_RIP * sizeof(greg_t))
      : "rax", "memory");
  state->context.uc_mcontext.fpregs = nullptr;
  state->address = static_cast<uintptr_t>(registers[REG_RIP]);
}

}  // namespace platform
