#include "platform/crash_signals.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/crash_state_windows.h"

namespace platform {

namespace {

constexpr size_t kPatchBytes = 13;

std::atomic<FaultHandler> g_fault_handler{nullptr};

// The verdict makes the system end the process with the exception's code,
// without a report window.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  const FaultHandler handler = g_fault_handler.load(std::memory_order_acquire);
  if (handler != nullptr) {
    const CrashState state{*pointers};
    handler(&state);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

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

}  // namespace

bool RouteFaults(FaultHandler handler) {
  g_fault_handler.store(handler, std::memory_order_release);
  SetUnhandledExceptionFilter(OnUnhandledException);
  PatchFilterSetter();
  return true;
}

// SIG_DFL is null here as the contract has it; a refused signal reports the
// default, so that nothing is put back for it.
EventHandler RouteEventSignal(int signal_number, EventHandler handler) {
  const __p_sig_fn_t previous = signal(signal_number, handler);
  return previous == SIG_ERR ? nullptr : previous;
}

void ContinueWithoutGuard(int) {}

void EndProcess(int exit_code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_code));
  // TerminateProcess of the own process does not return; the compiler does
  // not know that.
  for (;;) Sleep(INFINITE);
}

CrashSignalsBlocked::CrashSignalsBlocked() {}

CrashSignalsBlocked::~CrashSignalsBlocked() {}

}  // namespace platform
