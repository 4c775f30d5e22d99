#include "platform/crash_signals.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/crash_state_linux.h"
#include "platform/signal_interposition_linux.h"

namespace platform {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};
constexpr int kEventSignals[] = {SIGABRT, SIGINT, SIGTERM};
constexpr int kHighestSignal = 64;

// A handler writes a whole dump on this stack when the event reaches it on
// its own thread (SIGTERM, abort()), so it needs far more than the system's
// minimum. Untouched pages cost nothing.
constexpr size_t kAlternateStackBytes = 256 * 1024;

std::atomic<FaultHandler> g_fault_handler{nullptr};

void GuardSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (const int signal_number : kFaultSignals) sigaddset(set, signal_number);
  for (const int signal_number : kEventSignals) sigaddset(set, signal_number);
}

std::uint64_t SignalBit(int signal_number) { return std::uint64_t{1} << (signal_number - 1); }

// Ends the process as the signal's default action would (a fault or SIGABRT
// with its usual core-dump status, SIGINT/SIGTERM as killed), whatever
// handler is installed.
[[noreturn]] void EndByDefaultAction(int signal_number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  RealSigaction(signal_number, &fallback, nullptr);
  // Sent to this very thread, so it is the next thing delivered once
  // unblocked; a fault that returned would re-fault anyway, but a trap or a
  // signal sent from outside would not.
  syscall(SYS_tgkill, getpid(), ThisThreadId(), signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);
}

// Runs on the faulting thread's alternate stack; async-signal-safe only.
void OnFaultSignal(int signal_number, siginfo_t* info, void* raw_context) {
  CrashState state{};
  state.signal = signal_number;
  if (info != nullptr) state.info = *info;
  if (raw_context != nullptr) {
    state.context = *static_cast<const ucontext_t*>(raw_context);
    state.address = static_cast<uintptr_t>(state.context.uc_mcontext.gregs[REG_RIP]);
  }
  const FaultHandler handler = g_fault_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler(&state);
  EndByDefaultAction(signal_number);
}

// The thread's alternate stack, released when the thread ends.
class AlternateStack {
 public:
  AlternateStack() = default;
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;
  ~AlternateStack() {
    if (mapping_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping_, mapping_bytes_);
  }

  bool Reserve() {
    if (mapping_ != nullptr) return true;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One inaccessible page below the stack turns an overflow of the handler
    // itself into a clean fault instead of silent damage to other memory.
    const size_t bytes = kAlternateStackBytes + page;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAlternateStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(mapping, bytes);
      return false;
    }
    mapping_ = mapping;
    mapping_bytes_ = bytes;
    return true;
  }

 private:
  void* mapping_ = nullptr;
  size_t mapping_bytes_ = 0;
};

thread_local AlternateStack t_alternate_stack;

}  // namespace

bool RouteFaults(FaultHandler handler) {
  PrepareThreadForCrashes();
  g_fault_handler.store(handler, std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = OnFaultSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  GuardSignalSet(&action.sa_mask);
  bool routed = true;
  for (const int signal_number : kFaultSignals) {
    if (RealSigaction(signal_number, &action, nullptr) != 0) routed = false;
    ProtectSignal(signal_number);
  }
  return routed;
}

EventHandler RouteEventSignal(int signal_number, EventHandler handler) {
  struct sigaction action {};
  struct sigaction previous {};
  const auto disposition = reinterpret_cast<sighandler_t>(handler);
  action.sa_handler = handler == nullptr ? SIG_DFL : disposition;
  if (disposition != SIG_DFL && disposition != SIG_IGN) {
    action.sa_flags = SA_ONSTACK | SA_RESTART;
    GuardSignalSet(&action.sa_mask);
  }
  if (RealSigaction(signal_number, &action, &previous) != 0) return nullptr;
  if (previous.sa_handler == SIG_DFL) return nullptr;
  return reinterpret_cast<EventHandler>(previous.sa_handler);
}

void ContinueWithoutGuard(int signal_number) { EndByDefaultAction(signal_number); }

void EndProcess(int exit_code) { _exit(exit_code); }

// Only the guard's own signals are put back, and only those that were not
// blocked before: the same as restoring the whole mask, since nothing inside
// the guard's blocked sections changes the others.
CrashSignalsBlocked::CrashSignalsBlocked() {
  sigset_t guard;
  sigset_t before;
  GuardSignalSet(&guard);
  sigprocmask(SIG_BLOCK, &guard, &before);
  for (int signal_number = 1; signal_number <= kHighestSignal; ++signal_number) {
    if (sigismember(&guard, signal_number) == 1 && sigismember(&before, signal_number) == 1) {
      already_blocked_ |= SignalBit(signal_number);
    }
  }
}

CrashSignalsBlocked::~CrashSignalsBlocked() {
  sigset_t unblock;
  GuardSignalSet(&unblock);
  for (int signal_number = 1; signal_number <= kHighestSignal; ++signal_number) {
    if ((already_blocked_ & SignalBit(signal_number)) != 0) sigdelset(&unblock, signal_number);
  }
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool PrepareThreadForCrashes() { return t_alternate_stack.Reserve(); }

}  // namespace platform
