#include "platform/thread_snapshot_linux.h"

#include <asm/prctl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/crash_state.h"
#include "platform/signal_interposition_linux.h"

namespace platform {

namespace {

// Long enough for a busy thread to be scheduled, short enough that a thread
// blocking the signal delays the dump only a little.
constexpr long kAnswerWaitMilliseconds = 1000;
constexpr size_t kDirectoryBufferBytes = 16 * 1024;
constexpr std::uint64_t kUserCodeSegment = 0x33;
constexpr std::uint64_t kUserStackSegment = 0x2b;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};

struct Slot {
  std::atomic<int> ready;
  ThreadRecord record;
};

Slot g_slots[kMaxDumpThreads];
// Odd while threads are being stopped. A stopped thread waits for the value
// it saw to change, so one still on its way out of the previous round does
// not mistake the next round for its own.
std::atomic<int> g_round{0};
std::atomic<int> g_claimed{0};
std::atomic<int> g_answered{0};
int g_snapshot_signal = 0;
alignas(8) char g_directory_buffer[kDirectoryBufferBytes];

int* Word(std::atomic<int>* value) { return reinterpret_cast<int*>(value); }

void Wake(std::atomic<int>* value) {
  syscall(SYS_futex, Word(value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WaitWhileEqual(std::atomic<int>* value, int current, const struct timespec* timeout) {
  syscall(SYS_futex, Word(value), FUTEX_WAIT_PRIVATE, current, timeout, nullptr, 0);
}

long MillisecondsSince(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Runs on a thread being stopped; async-signal-safe only. Anything else the
// thread was doing, including holding any lock, stays as it was.
void OnSnapshotSignal(int, siginfo_t* info, void* raw_context) {
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != getpid()) return;
  const int round = g_round.load(std::memory_order_acquire);
  if (round % 2 == 0) return;
  const int saved_errno = errno;
  const int index = g_claimed.fetch_add(1, std::memory_order_acq_rel);
  if (index < kMaxDumpThreads) {
    ThreadRecord* record = &g_slots[index].record;
    RecordFromContext(*static_cast<const ucontext_t*>(raw_context), ThisThreadId(), record);
    RecordThreadPointer(record);
    g_slots[index].ready.store(1, std::memory_order_release);
  }
  g_answered.fetch_add(1, std::memory_order_acq_rel);
  Wake(&g_answered);
  while (g_round.load(std::memory_order_acquire) == round) WaitWhileEqual(&g_round, round, nullptr);
  errno = saved_errno;
}

int SignalThreads(int failing_thread_id, int* listed) {
  *listed = 1;
  const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  const pid_t process = getpid();
  const int self = ThisThreadId();
  int sent = 0;
  for (;;) {
    const ssize_t bytes = getdents64(directory, g_directory_buffer, sizeof(g_directory_buffer));
    if (bytes <= 0) break;
    for (ssize_t at = 0; at < bytes;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(g_directory_buffer + at);
      at += entry->d_reclen;
      int thread_id = 0;
      const char* digit = entry->d_name;
      if (*digit < '0' || *digit > '9') continue;
      for (; *digit >= '0' && *digit <= '9'; ++digit) thread_id = thread_id * 10 + (*digit - '0');
      if (thread_id == self || thread_id == failing_thread_id) continue;
      *listed += 1;
      if (syscall(SYS_tgkill, process, thread_id, g_snapshot_signal) == 0) ++sent;
    }
  }
  close(directory);
  return sent;
}

void WaitForAnswers(int expected) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const int answered = g_answered.load(std::memory_order_acquire);
    if (answered >= expected) return;
    const long left = kAnswerWaitMilliseconds - MillisecondsSince(start);
    if (left <= 0) return;
    const struct timespec timeout { left / 1000, (left % 1000) * 1000000 };
    WaitWhileEqual(&g_answered, answered, &timeout);
  }
}

}  // namespace

bool PrepareThreadSnapshots() {
  if (g_snapshot_signal != 0) return true;
  // The highest real-time signals are the least likely to be claimed by a
  // library; the C library keeps the lowest for itself.
  const int chosen = SIGRTMAX - 1;
  struct sigaction action {};
  action.sa_sigaction = OnSnapshotSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigfillset(&action.sa_mask);
  // Faults stay deliverable: blocking them would make the kernel kill the
  // process without running the guard.
  for (const int fault : kFaultSignals) sigdelset(&action.sa_mask, fault);
  if (RealSigaction(chosen, &action, nullptr) != 0) return false;
  ProtectSignal(chosen);
  g_snapshot_signal = chosen;
  return true;
}

int ThreadSnapshotSignal() { return g_snapshot_signal; }

void RecordFromContext(const ucontext_t& context, int thread_id, ThreadRecord* record) {
  const greg_t* g = context.uc_mcontext.gregs;
  user_regs_struct& r = record->registers;
  memset(record, 0, sizeof(*record));
  record->thread_id = thread_id;
  r.r15 = static_cast<std::uint64_t>(g[REG_R15]);
  r.r14 = static_cast<std::uint64_t>(g[REG_R14]);
  r.r13 = static_cast<std::uint64_t>(g[REG_R13]);
  r.r12 = static_cast<std::uint64_t>(g[REG_R12]);
  r.rbp = static_cast<std::uint64_t>(g[REG_RBP]);
  r.rbx = static_cast<std::uint64_t>(g[REG_RBX]);
  r.r11 = static_cast<std::uint64_t>(g[REG_R11]);
  r.r10 = static_cast<std::uint64_t>(g[REG_R10]);
  r.r9 = static_cast<std::uint64_t>(g[REG_R9]);
  r.r8 = static_cast<std::uint64_t>(g[REG_R8]);
  r.rax = static_cast<std::uint64_t>(g[REG_RAX]);
  r.rcx = static_cast<std::uint64_t>(g[REG_RCX]);
  r.rdx = static_cast<std::uint64_t>(g[REG_RDX]);
  r.rsi = static_cast<std::uint64_t>(g[REG_RSI]);
  r.rdi = static_cast<std::uint64_t>(g[REG_RDI]);
  // Not known from a context; -1 tells a debugger there is no system call to
  // restart.
  r.orig_rax = ~std::uint64_t{0};
  r.rip = static_cast<std::uint64_t>(g[REG_RIP]);
  r.eflags = static_cast<std::uint64_t>(g[REG_EFL]);
  r.rsp = static_cast<std::uint64_t>(g[REG_RSP]);
  // A captured (not signalled) context leaves the segment word empty.
  const std::uint64_t segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  r.cs = (segments & 0xffff) != 0 ? (segments & 0xffff) : kUserCodeSegment;
  r.ss = ((segments >> 48) & 0xffff) != 0 ? ((segments >> 48) & 0xffff) : kUserStackSegment;
  if (context.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*context.uc_mcontext.fpregs) == sizeof(record->float_registers),
                  "the saved floating-point area is the core file's layout");
    memcpy(&record->float_registers, context.uc_mcontext.fpregs, sizeof(record->float_registers));
    record->float_registers_valid = true;
  }
}

void RecordThreadPointer(ThreadRecord* record) {
  unsigned long base = 0;
  syscall(SYS_arch_prctl, ARCH_GET_FS, &base);
  record->registers.fs_base = base;
}

int StopOtherThreads(int failing_thread_id, ThreadRecord* records, int capacity, int* listed) {
  *listed = 1;
  if (g_snapshot_signal == 0) return 0;
  for (Slot& slot : g_slots) slot.ready.store(0, std::memory_order_relaxed);
  g_claimed.store(0, std::memory_order_relaxed);
  g_answered.store(0, std::memory_order_relaxed);
  g_round.fetch_add(1, std::memory_order_acq_rel);
  WaitForAnswers(SignalThreads(failing_thread_id, listed));
  int claimed = g_claimed.load(std::memory_order_acquire);
  if (claimed > kMaxDumpThreads) claimed = kMaxDumpThreads;
  int filled = 0;
  for (int index = 0; index < claimed && filled < capacity; ++index) {
    if (g_slots[index].ready.load(std::memory_order_acquire) == 0) continue;
    records[filled++] = g_slots[index].record;
  }
  return filled;
}

void ResumeOtherThreads() {
  if (g_snapshot_signal == 0) return;
  g_round.fetch_add(1, std::memory_order_acq_rel);
  Wake(&g_round);
}

}  // namespace platform
