// The Windows dump's record of a thread: the exception as the system
// describes it, which the minidump writer reads from this process's memory.
#pragma once

#include <windows.h>

#include "platform/crash_state.h"

namespace platform {

struct CrashState {
  EXCEPTION_POINTERS pointers;
};

}  // namespace platform
