#include "platform/crash_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the kernel waits on a plain int");

// A bare atomic word with a kernel wait, constant-initialised.
// 0 free, 1 held, 2 held with a waiter.
std::atomic<int> g_state{0};

int* Word() { return reinterpret_cast<int*>(&g_state); }

}  // namespace

void AcquireCrashLock() {
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  // Marking the word "held with a waiter" before sleeping makes Release
  // wake us; a wake-up that finds the word taken again just sleeps again.
  while (g_state.exchange(2, std::memory_order_acquire) != 0) {
    syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

void ReleaseCrashLock() {
  if (g_state.exchange(0, std::memory_order_release) == 2) {
    syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

}  // namespace platform
