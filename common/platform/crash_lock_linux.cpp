#include "platform/crash_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the kernel waits on a plain int");

int* Word(std::atomic<int>* state) { return reinterpret_cast<int*>(state); }

}  // namespace

void CrashLock::Acquire() {
  int expected = 0;
  if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  // Marking the word "held with a waiter" before sleeping makes Release
  // wake us; a wake-up that finds the word taken again just sleeps again.
  while (state_.exchange(2, std::memory_order_acquire) != 0) {
    syscall(SYS_futex, Word(&state_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

void CrashLock::Release() {
  if (state_.exchange(0, std::memory_order_release) == 2) {
    syscall(SYS_futex, Word(&state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

}  // namespace platform
