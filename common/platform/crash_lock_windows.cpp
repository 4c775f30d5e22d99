#include "platform/crash_lock.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

// A slim lock is all zero when free, so it needs no initialisation; it does
// not let its holder in again, which the owner and depth below add.
SRWLOCK g_lock = SRWLOCK_INIT;
// The holder's thread id, 0 when free (no thread has id 0). Only the holder
// writes it, so another thread never reads its own id here.
std::atomic<DWORD> g_owner{0};
// Written by the holder only.
int g_depth = 0;

}  // namespace

void AcquireCrashLock() {
  const DWORD self = GetCurrentThreadId();
  if (g_owner.load(std::memory_order_relaxed) == self) {
    ++g_depth;
    return;
  }
  AcquireSRWLockExclusive(&g_lock);
  g_owner.store(self, std::memory_order_relaxed);
  g_depth = 1;
}

void ReleaseCrashLock() {
  if (--g_depth > 0) return;
  g_owner.store(0, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&g_lock);
}

}  // namespace platform
