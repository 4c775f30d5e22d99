// A small program for the crash guard's tests: installs the guard, starts a
// thread that idles like the log writer, then ends in the way its argument
// names. It runs in the test's own directory, where the dump goes.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "crash/crash_dump.h"
#include "platform/crash_hooks.h"
#include "platform/crash_signals.h"

// Exported by the C library but not declared in this mode; older programs
// still reach them.
extern "C" int __sigaction(int, const struct sigaction*, struct sigaction*) noexcept;
extern "C" sighandler_t bsd_signal(int, sighandler_t) noexcept;

namespace {

constexpr std::chrono::milliseconds kIdlePoll{10};

std::mutex g_idle_mutex;
std::condition_variable g_idle_wakeup;
bool g_idling = false;

void Say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Waits for work that never comes, as the log writer does between swaps.
[[gnu::noinline]] void WriterLikeLoop() {
  platform::PrepareThreadForCrashes();
  std::unique_lock<std::mutex> lock(g_idle_mutex);
  g_idling = true;
  g_idle_wakeup.notify_all();
  for (;;) g_idle_wakeup.wait_for(lock, kIdlePoll);
}

// Returns once the thread is in its loop, so every dump finds it there.
void StartWriterLikeThread() {
  std::thread(WriterLikeLoop).detach();
  std::unique_lock<std::mutex> lock(g_idle_mutex);
  g_idle_wakeup.wait(lock, [] { return g_idling; });
}

// Both the pointer and the target are volatile: an optimiser that saw the
// null could otherwise drop the write as undefined.
[[gnu::noinline]] void WriteThroughNull() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Recurses until the stack runs out; the condition only hides that from the
// compiler.
[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// A thread that prepared itself as every thread of the service should.
void OverflowOnPreparedThread() {
  platform::PrepareThreadForCrashes();
  Recurse(0);
}

[[gnu::noinline]] void CallAbort() { std::abort(); }

// Kept where the optimiser cannot see them, so that neither the allocation
// nor the virtual call below can be proven away.
char* volatile g_kept_block = nullptr;
struct Base;
Base* volatile g_under_construction = nullptr;

[[gnu::noinline]] void AllocateTooMuch() {
  volatile std::size_t bytes = std::size_t{1} << 50;
  g_kept_block = new char[bytes];
}

struct Base {
  Base() {
    g_under_construction = this;
    Relay();
  }
  virtual ~Base() = default;
  [[gnu::noinline]] void Relay() { g_under_construction->Hook(); }
  virtual void Hook() = 0;
};

struct Derived : Base {
  void Hook() override {}
};

[[gnu::noinline]] void CallPureVirtual() { Derived derived; }

[[gnu::noinline]] void PassInvalidParameter() {
  char* nowhere = nullptr;
  platform::FormatText(nowhere, 16, "%d", 1);
}

[[gnu::noinline]] void WaitForSignal() {
  for (;;) pause();
}

// Blocks `signal_number` on the calling thread, so that a signal sent to the
// process reaches the main thread and its backtrace is known.
void BlockHere(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartWriterLikeThreadWithout(int signal_number) {
  BlockHere(signal_number);
  StartWriterLikeThread();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool DumpFileExists() {
  DIR* directory = opendir(".");
  if (directory == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(directory)) {
    if (std::strncmp(entry->d_name, "[register]DUMP", 14) == 0) found = true;
  }
  closedir(directory);
  return found;
}

// Blocks every signal but the fault's own (the thread then does not stop
// for the dump), waits until the main thread's dump has begun, and faults.
std::atomic<bool> g_watching{false};

void FaultOnceDumpBegins() {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  g_watching.store(true);
  while (!DumpFileExists()) {
  }
  const char line[] = "second thread faulting\n";
  (void)!write(STDERR_FILENO, line, sizeof(line) - 1);
  WriteThroughNull();
}

// Tries to put SIGSEGV back to its default through the named entry point
// and returns the disposition it reports as replaced.
sighandler_t ResetFaultRoute(const std::string& entry) {
  struct sigaction fallback {};
  struct sigaction previous {};
  fallback.sa_handler = SIG_DFL;
  if (entry == "sigaction") {
    sigaction(SIGSEGV, &fallback, &previous);
    return previous.sa_handler;
  }
  if (entry == "__sigaction") {
    __sigaction(SIGSEGV, &fallback, &previous);
    return previous.sa_handler;
  }
  if (entry == "signal") return signal(SIGSEGV, SIG_DFL);
  if (entry == "ssignal") return ssignal(SIGSEGV, SIG_DFL);
  if (entry == "bsd_signal") return bsd_signal(SIGSEGV, SIG_DFL);
  if (entry == "sysv_signal") return sysv_signal(SIGSEGV, SIG_DFL);
  if (entry == "__sysv_signal") return __sysv_signal(SIGSEGV, SIG_DFL);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (entry == "sigset") return sigset(SIGSEGV, SIG_DFL);
  if (entry == "sigignore") return sigignore(SIGSEGV) == 0 ? SIG_DFL : SIG_ERR;
#pragma GCC diagnostic pop
  return SIG_ERR;
}

std::atomic<int> g_ready_to_fault{0};
std::atomic<bool> g_fault_now{false};

// Faults together with the other threads running it, as closely as the
// scheduler allows.
void FaultTogether() {
  g_ready_to_fault.fetch_add(1);
  while (!g_fault_now.load()) {
  }
  WriteThroughNull();
}

void FaultOnTwoThreads() {
  std::thread first(FaultTogether);
  std::thread second(FaultTogether);
  while (g_ready_to_fault.load() < 2) std::this_thread::yield();
  g_fault_now.store(true);
  first.join();
  second.join();
}

const char* DispositionName(sighandler_t handler) {
  if (handler == SIG_DFL) return "default";
  if (handler == SIG_IGN) return "ignore";
  if (handler == SIG_ERR) return "error";
  return "handler";
}

int Run(const std::string& mode, const std::string& argument) {
  if (mode == "fault") WriteThroughNull();
  if (mode == "stack-overflow") return Recurse(0);
  if (mode == "thread-stack-overflow") std::thread(OverflowOnPreparedThread).join();
  if (mode == "abort") CallAbort();
  if (mode == "new-failure") AllocateTooMuch();
  if (mode == "pure-call") CallPureVirtual();
  if (mode == "invalid-parameter") PassInvalidParameter();
  if (mode == "sigint" || mode == "sigterm") {
    Say("ready");
    WaitForSignal();
  }
  if (mode == "replaced-by") {
    std::printf("previous=%s\n", DispositionName(ResetFaultRoute(argument)));
    std::fflush(stdout);
    WriteThroughNull();
  }
  if (mode == "two-faults") FaultOnTwoThreads();
  if (mode == "fault-during-dump") {
    std::thread(FaultOnceDumpBegins).detach();
    while (!g_watching.load()) std::this_thread::yield();
    CallAbort();
  }
  return 2;
}

}  // namespace

// Usage: crash_child MODE [ARGUMENT]
// With the argument "uninstalled" the guard is installed and uninstalled
// again first; mode "replaced-by" takes the entry point to try.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const std::string argument = argc > 2 ? argv[2] : "";
  const bool uninstalled = argument == "uninstalled";
  // The kernel's own core file would only get in the way of ours.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // A shell starts background jobs with SIGINT ignored, and Uninstall
  // rightly puts an ignored disposition back; the tests expect the default.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);

  if (mode == "sigint") {
    StartWriterLikeThreadWithout(SIGINT);
  } else if (mode == "sigterm") {
    StartWriterLikeThreadWithout(SIGTERM);
  } else {
    StartWriterLikeThread();
  }
  CCrashDump* guard = nullptr;
  CCrashDump::Install(&guard);
  if (uninstalled) CCrashDump::Uninstall(guard);
  return Run(mode, argument);
}
