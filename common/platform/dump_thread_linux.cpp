#include "platform/dump_thread.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace platform {

namespace {

// The dump writer keeps its large buffers in static storage; this covers its
// call chain through the C library with a wide margin.
constexpr size_t kDumpThreadStackBytes = 512 * 1024;

// The top of the reserved stack (stacks grow down); null until reserved.
char* g_stack_top = nullptr;

// The kernel clears this word and wakes its waiters when the dump thread
// ends (CLONE_CHILD_CLEARTID), which is how the handler knows it is done.
std::atomic<int> g_running{0};

struct Launch {
  void (*procedure)(void*);
  void* argument;
};

Launch g_launch;

int DumpThreadMain(void*) {
  // Signals meant for the process must go to its real threads: a handler
  // run here would find another thread's thread-local state.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  g_launch.procedure(g_launch.argument);
  return 0;
}

}  // namespace

bool ReserveDumpThread() {
  if (g_stack_top != nullptr) return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, kDumpThreadStackBytes + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The lowest page stays inaccessible, so an overflow faults cleanly.
  mprotect(mapping, page, PROT_NONE);
  g_stack_top = static_cast<char*>(mapping) + page + kDumpThreadStackBytes;
  return true;
}

bool RunOnDumpThread(void (*procedure)(void*), void* argument) {
  if (g_stack_top == nullptr) return false;
  g_launch = Launch{procedure, argument};
  g_running.store(1, std::memory_order_release);
  // A bare kernel thread rather than a library thread: creating one of those
  // allocates and takes locks the failing code may hold. It shares the
  // caller's thread pointer, which is why it may only make system calls.
  constexpr int kFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                         CLONE_SYSVSEM | CLONE_CHILD_CLEARTID;
  const int id = clone(DumpThreadMain, g_stack_top, kFlags, nullptr, nullptr, nullptr,
                       reinterpret_cast<int*>(&g_running));
  if (id == -1) {
    g_running.store(0, std::memory_order_release);
    return false;
  }
  while (g_running.load(std::memory_order_acquire) != 0) {
    syscall(SYS_futex, reinterpret_cast<int*>(&g_running), FUTEX_WAIT, 1, nullptr, nullptr, 0);
  }
  return true;
}

}  // namespace platform
