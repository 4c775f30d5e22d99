#include "platform/crash_hooks.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace platform {

namespace {

std::atomic<PureCallHandler> g_pure_call_handler{nullptr};
std::atomic<InvalidParameterHandler> g_invalid_parameter_handler{nullptr};

void WriteStandardError(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

}  // namespace

void PrepareRuntimeForCrashes() {}

PureCallHandler SetPureCallHandler(PureCallHandler handler) {
  return g_pure_call_handler.exchange(handler, std::memory_order_acq_rel);
}

// The C++ runtime's own hook: new tries again for as long as one is set.
NewFailureHandler SetNewFailureHandler(NewFailureHandler handler) {
  return std::set_new_handler(handler);
}

InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
  return g_invalid_parameter_handler.exchange(handler, std::memory_order_acq_rel);
}

void ReportInvalidParameter(const char* expression, const char* function, const char* file,
                            unsigned line) {
  const InvalidParameterHandler handler =
      g_invalid_parameter_handler.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(expression, function, file, line, 0);
    return;
  }
  WriteStandardError("invalid parameter: ");
  WriteStandardError(expression);
  WriteStandardError("\n");
  std::abort();
}

}  // namespace platform

// Replaces the C++ runtime's own hook, which the compiler puts in the
// virtual table slot of every pure virtual function; the definition in the
// executable takes precedence over the runtime library's.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
  const platform::PureCallHandler handler =
      platform::g_pure_call_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler();
  platform::WriteStandardError("pure virtual method called\n");
  std::terminate();
}
