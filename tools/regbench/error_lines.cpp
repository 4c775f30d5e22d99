/*
 * Formats each message into a stack buffer and writes it to standard error with one call, cutting
 * text beyond 1023 characters; run errors also pass a counter guarded by a mutex.
 */
#include "error_lines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace regbench {
namespace {

constexpr size_t kLineBytes = 1024;

std::mutex g_run_error_mutex;
int g_run_errors_printed = 0;

void PrintLine(const char* format, va_list arguments) {
  char line[kLineBytes];
  std::vsnprintf(line, sizeof(line), format, arguments);
  std::fprintf(stderr, "regbench: %s\n", line);
}

}  // namespace

void PrintSetupError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(format, arguments);
  va_end(arguments);
}

void PrintRunError(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_run_error_mutex);
  if (g_run_errors_printed > kPrintedRunErrors) return;
  // The counter goes from 10 to 11 here, so the note appears once and later calls return above
  // without counting further.
  if (g_run_errors_printed++ == kPrintedRunErrors) {
    std::fprintf(stderr, "regbench: further errors are counted, not printed\n");
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  PrintLine(format, arguments);
  va_end(arguments);
}

const char* ErrorText(int error_number) { return std::strerror(error_number); }

}  // namespace regbench
