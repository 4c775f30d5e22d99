// The lock that serialises the crash guard's handlers.
//
// A handler may run on any thread at any moment, including inside the
// allocator or while another lock is held, so this lock is a bare atomic
// word with a kernel wait: it allocates nothing, needs no initialisation
// and is never destroyed, so a handler that fires late still finds it
// valid. Callers must hold the guard's signals blocked while they hold it
// (a handler interrupting the holder on its own thread would wait for
// ever). All members are async-signal-safe.
#pragma once

#include <atomic>

namespace platform {

class CrashLock {
 public:
  constexpr CrashLock() = default;
  CrashLock(const CrashLock&) = delete;
  CrashLock& operator=(const CrashLock&) = delete;

  // Waits, without limit and without spinning, until the lock is free.
  void Acquire();
  void Release();

 private:
  // 0 free, 1 held, 2 held with a waiter.
  std::atomic<int> state_{0};
};

}  // namespace platform
