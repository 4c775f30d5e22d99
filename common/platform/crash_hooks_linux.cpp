#include "platform/crash_hooks.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace platform {

namespace {

std::atomic<PureCallHandler> g_pure_call_handler{nullptr};
std::atomic<InvalidParameterHandler> g_invalid_parameter_handler{nullptr};

void WriteStandardError(const char* text) {
  (void)!write(STDERR_FILENO, text, strlen(text));
}

}  // namespace

PureCallHandler SetPureCallHandler(PureCallHandler handler) {
  return g_pure_call_handler.exchange(handler, std::memory_order_acq_rel);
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

int FormatText(char* buffer, std::size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0 || format == nullptr) {
    ReportInvalidParameter("buffer != nullptr && size != 0 && format != nullptr", __func__,
                           __FILE__, __LINE__);
    return -1;
  }
  va_list arguments;
  va_start(arguments, format);
  const int wanted = std::vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (wanted < 0) {
    buffer[0] = '\0';
    return 0;
  }
  const std::size_t written = static_cast<std::size_t>(wanted) < size
                                  ? static_cast<std::size_t>(wanted)
                                  : size - 1;
  return static_cast<int>(written);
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
