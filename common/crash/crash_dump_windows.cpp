#include "crash/crash_dump.h"

#include <windows.h>
// dbghelp.h after windows.h, whose types it uses.
#include <dbghelp.h>
#include <new.h>
#include <process.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// On this system a dump's state is the exception as the system describes
// it; MiniDumpWriteDump reads it from this process's memory.
struct platform::CrashState {
  EXCEPTION_POINTERS pointers;
};

// The runtime (msvcrt.dll) exports its new-mode and new-handler setters
// under their C++ names only, which g++ cannot spell; the import library
// has them under exactly those names.
extern "C" int __cdecl RuntimeSetNewMode(int mode) __asm__("\"?_set_new_mode@@YAHH@Z\"");
extern "C" _PNH __cdecl RuntimeSetNewHandler(_PNH handler) __asm__(
    "\"?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z\"");

struct CCrashDump::Previous {
  _purecall_handler pure_call = nullptr;
  _PNH new_handler = nullptr;
  _invalid_parameter_handler invalid_parameter = nullptr;
  __p_sig_fn_t sigabrt = nullptr;
  __p_sig_fn_t sigint = nullptr;
  __p_sig_fn_t sigterm = nullptr;
  MINIDUMP_TYPE dump_type = MiniDumpNormal;
};

namespace {

constexpr const char* kGuardName = "register";
constexpr UINT kCrashExitCode = 1;
constexpr size_t kDumpNameBytes = 260;
constexpr DWORD kDumpWaitMs = 1000;
constexpr int kErrorModeToStderr = 1;      // _OUT_TO_STDERR
constexpr int kNewModeCallsHandler = 1;    // malloc failures call the new handler too
constexpr unsigned kAbortReportFault = 2;  // _CALL_REPORTFAULT
constexpr size_t kPatchBytes = 13;

// Read and written only under g_crash_lock.
CCrashDump* g_crash_dump = nullptr;
// Initialised by the first Install and never deleted: a handler that stays
// after Uninstall still finds a valid lock when it fires.
CRITICAL_SECTION g_crash_lock;
bool g_crash_lock_ready = false;

// The synthetic exception of the handlers that have no exception of their
// own. Static rather than on the heap: the allocator may be what failed.
// Only the lock holder fills it, and the process ends right after its dump.
EXCEPTION_RECORD g_synthetic_record;
CONTEXT g_synthetic_context;
platform::CrashState g_synthetic_exception;

// Lives on the waiting handler's stack, which stays put until the dump
// thread has ended.
struct DumpThreadArgs {
  CCrashDump* guard;
  const platform::CrashState* exception;
  DWORD thread_id;
};

// Not inlined: the exception address is this call's return address, the
// handler's code right after the call, and the context is captured in a
// frame a debugger can walk up from into the code that raised the event.
__attribute__((noinline)) void MakeExceptionPointers(DWORD code, platform::CrashState** out) {
  std::memset(&g_synthetic_record, 0, sizeof(g_synthetic_record));
  g_synthetic_record.ExceptionCode = code;
  g_synthetic_record.ExceptionAddress = __builtin_return_address(0);
  RtlCaptureContext(&g_synthetic_context);
  g_synthetic_exception.pointers.ExceptionRecord = &g_synthetic_record;
  g_synthetic_exception.pointers.ContextRecord = &g_synthetic_context;
  *out = &g_synthetic_exception;
}

void __cdecl DumpThreadProc(void* raw_args) {
  const auto* args = static_cast<const DumpThreadArgs*>(raw_args);
  args->guard->WriteDump(args->exception, static_cast<int>(args->thread_id));
}

// Writes the dump on a thread of its own, for the calling thread, and waits
// for it in steps for as long as it runs. The runtime closes the handle of
// a thread started this way when the thread ends, so a failed wait also
// means that the dump is done.
void DumpOnNewThreadAndWait(const platform::CrashState* exception) {
  DumpThreadArgs args{g_crash_dump, exception, GetCurrentThreadId()};
  const uintptr_t started = _beginthread(DumpThreadProc, 0, &args);
  if (started == 0 || started == static_cast<uintptr_t>(-1)) return;
  const HANDLE thread = reinterpret_cast<HANDLE>(started);
  DWORD exit_code = 0;
  while (WaitForSingleObject(thread, kDumpWaitMs) == WAIT_TIMEOUT &&
         GetExitCodeThread(thread, &exit_code) != 0 && exit_code == STILL_ACTIVE) {
  }
}

[[noreturn]] void EndProcess() {
  TerminateProcess(GetCurrentProcess(), kCrashExitCode);
  // TerminateProcess of the own process does not return; the compiler does
  // not know that.
  for (;;) Sleep(INFINITE);
}

// Called with the lock held and a guard installed.
[[noreturn]] __attribute__((noinline)) void DumpHereAndExit(DWORD code) {
  platform::CrashState* exception = nullptr;
  MakeExceptionPointers(code, &exception);
  g_crash_dump->WriteDump(exception, 0);
  EndProcess();
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  EnterCriticalSection(&g_crash_lock);
  if (g_crash_dump != nullptr) {
    const platform::CrashState exception{*pointers};
    DumpOnNewThreadAndWait(&exception);
  }
  LeaveCriticalSection(&g_crash_lock);
  return EXCEPTION_EXECUTE_HANDLER;
}

void __cdecl OnPureCall() {
  EnterCriticalSection(&g_crash_lock);
  if (g_crash_dump != nullptr) DumpHereAndExit(CRASH_PURE_CALL);
  LeaveCriticalSection(&g_crash_lock);
}

int __cdecl OnNewFailure(size_t) {
  EnterCriticalSection(&g_crash_lock);
  if (g_crash_dump != nullptr) DumpHereAndExit(CRASH_NEW_FAILURE);
  LeaveCriticalSection(&g_crash_lock);
  return 0;
}

__attribute__((noinline)) void __cdecl OnInvalidParameter(const wchar_t*, const wchar_t*,
                                                          const wchar_t*, unsigned, uintptr_t) {
  EnterCriticalSection(&g_crash_lock);
  if (g_crash_dump != nullptr) {
    platform::CrashState* exception = nullptr;
    MakeExceptionPointers(CRASH_INVALID_PARAMETER, &exception);
    DumpOnNewThreadAndWait(exception);
    EndProcess();
  }
  LeaveCriticalSection(&g_crash_lock);
}

void OnEventSignal(DWORD code) {
  EnterCriticalSection(&g_crash_lock);
  if (g_crash_dump != nullptr) DumpHereAndExit(code);
  LeaveCriticalSection(&g_crash_lock);
}

void __cdecl OnSigAbrt(int) { OnEventSignal(CRASH_SIGABRT); }
void __cdecl OnSigInt(int) { OnEventSignal(CRASH_SIGINT); }
void __cdecl OnSigTerm(int) { OnEventSignal(CRASH_SIGTERM); }

// What every later caller of SetUnhandledExceptionFilter reaches instead of
// the setter: the guard's filter stays, and no filter was set before.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI ReturnNullFilter(LPTOP_LEVEL_EXCEPTION_FILTER) {
  return nullptr;
}

// Overwrites the entry of the process's SetUnhandledExceptionFilter with
//   offset 0   49 BB <8 bytes>   mov r11, <address of ReturnNullFilter>
//   offset 10  41 FF E3          jmp r11
// Any step that fails leaves the setter as it is.
void PatchFilterSetter() {
  const HMODULE kernel = LoadLibraryA("kernel32.dll");
  if (kernel == nullptr) return;
  const FARPROC setter = GetProcAddress(kernel, "SetUnhandledExceptionFilter");
  if (setter == nullptr) return;
  void* const entry = reinterpret_cast<void*>(setter);

  unsigned char patch[kPatchBytes] = {0x49, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0xFF, 0xE3};
  const auto target = reinterpret_cast<std::uint64_t>(&ReturnNullFilter);
  for (int index = 0; index < 8; ++index) {
    patch[2 + index] = static_cast<unsigned char>(target >> (8 * index));
  }

  DWORD old_protection = 0;
  const bool writable =
      VirtualProtect(entry, kPatchBytes, PAGE_EXECUTE_READWRITE, &old_protection) != 0;
  WriteProcessMemory(GetCurrentProcess(), entry, patch, kPatchBytes, nullptr);
  if (writable) {
    DWORD ignored = 0;
    VirtualProtect(entry, kPatchBytes, old_protection, &ignored);
  }
}

// The runtime's abort behaviour is a setting of the newer runtimes; the
// system's msvcrt.dll may not have it, and then there is nothing to set.
void SetAbortBehaviour() {
  using SetAbortBehavior = unsigned(__cdecl*)(unsigned, unsigned);
  const HMODULE runtime = GetModuleHandleA("msvcrt.dll");
  if (runtime == nullptr) return;
  const auto set = reinterpret_cast<SetAbortBehavior>(
      reinterpret_cast<void*>(GetProcAddress(runtime, "_set_abort_behavior")));
  if (set != nullptr) set(kAbortReportFault, kAbortReportFault);
}

}  // namespace

// g++ fills a pure virtual function's slot with __cxa_pure_virtual, which it
// names only weakly: in a static link nothing brings the C++ runtime's one
// in, the slot stays null and the call faults at address 0. Defined here, a
// pure virtual call goes where the platform's runtime sends one: to the
// pure-call handler, then to abort.
extern "C" void __cxa_pure_virtual() {
  const _purecall_handler handler = _set_purecall_handler(nullptr);
  _set_purecall_handler(handler);
  if (handler != nullptr) handler();
  std::abort();
}

CCrashDump* CCrashDump::Install(CCrashDump** out) {
  CCrashDump* guard = new CCrashDump();
  guard->previous_ = new Previous();
  g_crash_dump = guard;
  if (!g_crash_lock_ready) {
    InitializeCriticalSection(&g_crash_lock);
    g_crash_lock_ready = true;
  }
  guard->name_ = kGuardName;
  guard->previous_->dump_type = MiniDumpWithFullMemory;
  *out = guard;

  // The debug-help library loads module symbols only when asked: without
  // this a full-memory dump first reads every module's symbols.
  SymSetOptions(SYMOPT_DEFERRED_LOADS);
  SymInitialize(GetCurrentProcess(), nullptr, FALSE);

  SetUnhandledExceptionFilter(OnUnhandledException);
  _set_error_mode(kErrorModeToStderr);
  guard->previous_->pure_call = _set_purecall_handler(OnPureCall);
  RuntimeSetNewMode(kNewModeCallsHandler);
  guard->previous_->new_handler = RuntimeSetNewHandler(OnNewFailure);
  guard->previous_->invalid_parameter = _set_invalid_parameter_handler(OnInvalidParameter);
  SetAbortBehaviour();
  guard->previous_->sigabrt = signal(SIGABRT, OnSigAbrt);
  guard->previous_->sigint = signal(SIGINT, OnSigInt);
  guard->previous_->sigterm = signal(SIGTERM, OnSigTerm);
  PatchFilterSetter();
  return guard;
}

void CCrashDump::Uninstall(CCrashDump* guard) {
  if (guard == nullptr) return;
  const Previous& previous = *guard->previous_;
  if (previous.pure_call != nullptr) _set_purecall_handler(previous.pure_call);
  if (previous.new_handler != nullptr) RuntimeSetNewHandler(previous.new_handler);
  if (previous.invalid_parameter != nullptr) {
    _set_invalid_parameter_handler(previous.invalid_parameter);
  }
  // SIG_DFL is null: a signal whose predecessor was the default keeps the
  // guard's handler, which then finds no guard.
  if (previous.sigabrt != nullptr) signal(SIGABRT, previous.sigabrt);
  if (previous.sigint != nullptr) signal(SIGINT, previous.sigint);
  if (previous.sigterm != nullptr) signal(SIGTERM, previous.sigterm);
  // Under the lock, so no handler is part-way through using the guard. The
  // lock itself stays for the handlers that stay.
  EnterCriticalSection(&g_crash_lock);
  g_crash_dump = nullptr;
  LeaveCriticalSection(&g_crash_lock);
  delete guard->previous_;
  delete guard;
}

bool CCrashDump::WriteDump(const platform::CrashState* exception, int thread_id) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char name[kDumpNameBytes];
  std::snprintf(name, sizeof(name), "[%s]DUMP%04d%02d%02d%02d%02d%02d%03d.dmp", name_.c_str(),
                now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                now.wMilliseconds);
  const HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION information;
  information.ThreadId = thread_id != 0 ? static_cast<DWORD>(thread_id) : GetCurrentThreadId();
  information.ExceptionPointers = const_cast<EXCEPTION_POINTERS*>(&exception->pointers);
  information.ClientPointers = TRUE;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, previous_->dump_type,
                    &information, nullptr, nullptr);
  CloseHandle(file);
  return true;
}
