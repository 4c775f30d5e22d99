#include "platform/crash_hooks.h"

#include <windows.h>
#include <new.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>

// The runtime (msvcrt.dll) exports its new-mode and new-handler setters
// under their C++ names only, which g++ cannot spell; the import library
// has them under exactly those names.
extern "C" int __cdecl RuntimeSetNewMode(int mode) __asm__("\"?_set_new_mode@@YAHH@Z\"");
extern "C" _PNH __cdecl RuntimeSetNewHandler(_PNH handler) __asm__(
    "\"?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z\"");

namespace platform {

namespace {

constexpr int kErrorModeToStderr = 1;      // _OUT_TO_STDERR
constexpr int kNewModeCallsHandler = 1;    // malloc failures call the new handler too
constexpr unsigned kAbortReportFault = 2;  // _CALL_REPORTFAULT
constexpr size_t kReportTextBytes = 128;

std::atomic<NewFailureHandler> g_new_failure_handler{nullptr};
std::atomic<InvalidParameterHandler> g_invalid_parameter_handler{nullptr};

// The runtime's allocators call this when they fail; 0 tells them to fail.
int __cdecl OnRuntimeNewFailure(size_t) {
  const NewFailureHandler handler = g_new_failure_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler();
  return 0;
}

// The runtime's texts are wide, and null where it does not say; the hook
// takes narrow ones. ASCII is kept, anything else becomes '?'. On the stack,
// since the allocator may be what failed.
void Narrow(const wchar_t* text, char (&narrow)[kReportTextBytes]) {
  size_t used = 0;
  if (text != nullptr) {
    for (; text[used] != L'\0' && used + 1 < kReportTextBytes; ++used) {
      narrow[used] = text[used] < 0x80 ? static_cast<char>(text[used]) : '?';
    }
  }
  narrow[used] = '\0';
}

void __cdecl OnRuntimeInvalidParameter(const wchar_t* expression, const wchar_t* function,
                                       const wchar_t* file, unsigned line, uintptr_t) {
  char narrow_expression[kReportTextBytes];
  char narrow_function[kReportTextBytes];
  char narrow_file[kReportTextBytes];
  Narrow(expression, narrow_expression);
  Narrow(function, narrow_function);
  Narrow(file, narrow_file);
  ReportInvalidParameter(narrow_expression, narrow_function, narrow_file, line);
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

void PrepareRuntimeForCrashes() {
  _set_error_mode(kErrorModeToStderr);
  SetAbortBehaviour();
}

PureCallHandler SetPureCallHandler(PureCallHandler handler) {
  return _set_purecall_handler(handler);
}

// The runtime's own handler stays once set and only finds no hook: it is
// the runtime's allocators that must be told to fail.
NewFailureHandler SetNewFailureHandler(NewFailureHandler handler) {
  const NewFailureHandler previous =
      g_new_failure_handler.exchange(handler, std::memory_order_acq_rel);
  if (handler != nullptr) {
    RuntimeSetNewMode(kNewModeCallsHandler);
    RuntimeSetNewHandler(OnRuntimeNewFailure);
  }
  return previous;
}

// Likewise the runtime's invalid-parameter handler stays once set: with no
// hook, the checked function that reported fails.
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
  const InvalidParameterHandler previous =
      g_invalid_parameter_handler.exchange(handler, std::memory_order_acq_rel);
  if (handler != nullptr) _set_invalid_parameter_handler(OnRuntimeInvalidParameter);
  return previous;
}

void ReportInvalidParameter(const char* expression, const char* function, const char* file,
                            unsigned line) {
  const InvalidParameterHandler handler =
      g_invalid_parameter_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler(expression, function, file, line, 0);
}

}  // namespace platform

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
