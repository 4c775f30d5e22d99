#include "crash/crash_dump.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "platform/core_dump.h"
#include "platform/crash_clock.h"
#include "platform/crash_hooks.h"
#include "platform/crash_lock.h"
#include "platform/crash_signals.h"
#include "platform/crash_state.h"
#include "platform/dump_thread.h"

struct CCrashDump::Previous {
  platform::PureCallHandler pure_call = nullptr;
  platform::NewFailureHandler new_failure = nullptr;
  platform::InvalidParameterHandler invalid_parameter = nullptr;
  platform::EventHandler sigabrt = nullptr;
  platform::EventHandler sigint = nullptr;
  platform::EventHandler sigterm = nullptr;
};

namespace {

constexpr const char* kGuardName = "register";
constexpr int kCrashExitCode = 1;
constexpr size_t kDumpNameBytes = 260;

// Read and written only under the crash lock, which outlives the guard: a
// route that stays after Uninstall still finds it when it fires.
CCrashDump* g_crash_dump = nullptr;

// Read inside the signal handlers, so a lock-free atomic and no lock.
std::atomic<platform::EventHandler> g_stop_handler{nullptr};

// Lives on the waiting handler's stack, which stays put until the dump
// thread has ended.
struct DumpThreadArgs {
  CCrashDump* guard;
  const platform::CrashState* exception;
  int thread_id;
};

void DumpThreadProc(void* raw_args) {
  const auto* args = static_cast<const DumpThreadArgs*>(raw_args);
  args->guard->WriteDump(args->exception, args->thread_id);
}

// Runs while the frame that `exception` describes is still on the stack.
void WriteHereAndExit(const platform::CrashState* exception, void*) {
  g_crash_dump->WriteDump(exception, 0);
  platform::EndProcess(kCrashExitCode);
}

// As WriteHereAndExit, but the dump is written by a dump thread for this
// thread, which waits for it.
void WriteForThisThreadAndExit(const platform::CrashState* exception, void*) {
  DumpThreadArgs args{g_crash_dump, exception, platform::ThisThreadId()};
  platform::RunOnDumpThread(DumpThreadProc, &args);
  platform::EndProcess(kCrashExitCode);
}

// Called with the lock held and a guard installed; async-signal-safe. The
// dump describes this thread as it is here, in the handler that called.
[[noreturn]] void DumpHereAndExit(int code, int signal_number) {
  platform::RunWithCallerState(code, signal_number, WriteHereAndExit, nullptr);
  platform::EndProcess(kCrashExitCode);
}

[[noreturn]] void DumpForThisThreadAndExit(int code) {
  platform::RunWithCallerState(code, 0, WriteForThisThreadAndExit, nullptr);
  platform::EndProcess(kCrashExitCode);
}

// Runs on the faulting thread (on Linux on its alternate stack, with the
// guard's signals blocked); async-signal-safe only. After a dump the lock is kept: the process dies
// of the fault as soon as this returns, and a second faulting thread woken in that moment would
// start a second, cut-off dump.
void OnUnhandledException(const platform::CrashState* exception) {
  platform::AcquireCrashLock();
  if (g_crash_dump == nullptr) {
    platform::ReleaseCrashLock();
    return;
  }
  DumpThreadArgs args{g_crash_dump, exception, platform::ThisThreadId()};
  platform::RunOnDumpThread(DumpThreadProc, &args);
}

// On Linux the signal handlers run with the guard's signals blocked by their
// route.
void OnEventSignal(int code, int signal_number) {
  platform::AcquireCrashLock();
  if (g_crash_dump != nullptr) DumpHereAndExit(code, signal_number);
  platform::ReleaseCrashLock();
  platform::ContinueWithoutGuard(signal_number);
}

// True when a stop handler took the signal. Windows has put the signal's
// default back before its handler runs, so the route is set again: a second
// Ctrl+C during the stop must not end the process unannounced.
bool HandedToStop(int signal_number, platform::EventHandler route) {
  const platform::EventHandler stop = g_stop_handler.load(std::memory_order_acquire);
  if (stop == nullptr) return false;
  platform::RouteEventSignal(signal_number, route);
  stop(signal_number);
  return true;
}

void OnSigAbrt(int) { OnEventSignal(CRASH_SIGABRT, SIGABRT); }

void OnSigInt(int) {
  if (!HandedToStop(SIGINT, OnSigInt)) OnEventSignal(CRASH_SIGINT, SIGINT);
}

void OnSigTerm(int) {
  if (!HandedToStop(SIGTERM, OnSigTerm)) OnEventSignal(CRASH_SIGTERM, SIGTERM);
}

// Returning hands the call back to the runtime's own end.
void OnPureCall() {
  platform::CrashSignalsBlocked blocked;
  platform::AcquireCrashLock();
  if (g_crash_dump != nullptr) DumpHereAndExit(CRASH_PURE_CALL, 0);
  platform::ReleaseCrashLock();
}

// With no guard, removing itself makes the failing allocation report
// std::bad_alloc as if no handler had been set.
void OnNewFailure() {
  {
    platform::CrashSignalsBlocked blocked;
    platform::AcquireCrashLock();
    if (g_crash_dump != nullptr) DumpHereAndExit(CRASH_NEW_FAILURE, 0);
    platform::ReleaseCrashLock();
  }
  platform::SetNewFailureHandler(nullptr);
}

void OnInvalidParameter(const char* expression, const char* function, const char* file,
                        unsigned line, std::uintptr_t) {
  {
    platform::CrashSignalsBlocked blocked;
    platform::AcquireCrashLock();
    if (g_crash_dump != nullptr) DumpForThisThreadAndExit(CRASH_INVALID_PARAMETER);
    platform::ReleaseCrashLock();
  }
  platform::SetInvalidParameterHandler(nullptr);
  platform::ReportInvalidParameter(expression, function, file, line);
}

// A route with no predecessor stays, and finds no guard when it fires.
void RestoreEventSignal(int signal_number, platform::EventHandler previous) {
  if (previous != nullptr) platform::RouteEventSignal(signal_number, previous);
}

// Async-signal-safe text building for the dump's file name.
class NameBuilder {
 public:
  explicit NameBuilder(char* buffer) : buffer_(buffer) { buffer_[0] = '\0'; }

  void Text(const char* text) {
    while (*text != '\0' && used_ + 1 < kDumpNameBytes) buffer_[used_++] = *text++;
    buffer_[used_] = '\0';
  }

  // `value` in decimal, zero-padded to `width` digits.
  void Number(int value, int width) {
    char digits[16];
    int count = 0;
    unsigned remaining = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
      digits[count++] = static_cast<char>('0' + remaining % 10);
      remaining /= 10;
    } while (remaining != 0 && count < static_cast<int>(sizeof(digits)));
    while (count < width && count < static_cast<int>(sizeof(digits))) digits[count++] = '0';
    char text[sizeof(digits) + 1];
    for (int index = 0; index < count; ++index) text[index] = digits[count - 1 - index];
    text[count] = '\0';
    Text(text);
  }

 private:
  char* buffer_;
  size_t used_ = 0;
};

// "[%s]DUMP%04d%02d%02d%02d%02d%02d%03d.dmp"
void FormatDumpName(const char* guard_name, const platform::LocalTime& now, char* buffer) {
  NameBuilder name(buffer);
  name.Text("[");
  name.Text(guard_name);
  name.Text("]DUMP");
  name.Number(now.year, 4);
  name.Number(now.month, 2);
  name.Number(now.day, 2);
  name.Number(now.hour, 2);
  name.Number(now.minute, 2);
  name.Number(now.second, 2);
  name.Number(now.millisecond, 3);
  name.Text(".dmp");
}

}  // namespace

CCrashDump* CCrashDump::Install(CCrashDump** out) {
  CCrashDump* guard = new CCrashDump();
  guard->previous_ = new Previous();
  g_crash_dump = guard;
  guard->name_ = kGuardName;
  *out = guard;

  platform::PrepareDumpClock();
  platform::ReserveDumpThread();
  platform::PrepareCoreDumps();
  platform::RouteFaults(OnUnhandledException);
  platform::PrepareRuntimeForCrashes();
  guard->previous_->pure_call = platform::SetPureCallHandler(OnPureCall);
  guard->previous_->new_failure = platform::SetNewFailureHandler(OnNewFailure);
  guard->previous_->invalid_parameter = platform::SetInvalidParameterHandler(OnInvalidParameter);
  guard->previous_->sigabrt = platform::RouteEventSignal(SIGABRT, OnSigAbrt);
  guard->previous_->sigint = platform::RouteEventSignal(SIGINT, OnSigInt);
  guard->previous_->sigterm = platform::RouteEventSignal(SIGTERM, OnSigTerm);
  return guard;
}

void CCrashDump::SetStopHandler(platform::EventHandler handler) {
  g_stop_handler.store(handler, std::memory_order_release);
}

void CCrashDump::Uninstall(CCrashDump* guard) {
  if (guard == nullptr) return;
  if (guard->previous_->pure_call != nullptr) {
    platform::SetPureCallHandler(guard->previous_->pure_call);
  }
  if (guard->previous_->new_failure != nullptr) {
    platform::SetNewFailureHandler(guard->previous_->new_failure);
  }
  if (guard->previous_->invalid_parameter != nullptr) {
    platform::SetInvalidParameterHandler(guard->previous_->invalid_parameter);
  }
  RestoreEventSignal(SIGABRT, guard->previous_->sigabrt);
  RestoreEventSignal(SIGINT, guard->previous_->sigint);
  RestoreEventSignal(SIGTERM, guard->previous_->sigterm);
  {
    // Under the lock, so no handler is part-way through using the guard.
    platform::CrashSignalsBlocked blocked;
    platform::AcquireCrashLock();
    g_crash_dump = nullptr;
    platform::ReleaseCrashLock();
  }
  delete guard->previous_;
  delete guard;
}

bool CCrashDump::WriteDump(const platform::CrashState* exception, int thread_id) {
  char name[kDumpNameBytes];
  FormatDumpName(name_.c_str(), platform::DumpClockNow(), name);
  const platform::DumpFile file = platform::CreateDumpFile(name);
  if (file == platform::kNoDumpFile) return false;
  platform::WriteCoreDump(file, *exception, thread_id != 0 ? thread_id : platform::ThisThreadId());
  platform::CloseDumpFile(file);
  return true;
}
