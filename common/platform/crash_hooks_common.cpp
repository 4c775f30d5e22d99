/*
 * Formats text within a fixed buffer and turns vsnprintf's result into the length actually stored.
 */
#include "platform/crash_hooks.h"

#include <cstdarg>
#include <cstdio>

namespace platform {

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
  // A formatting failure gives an empty text and 0, so -1 stays reserved for bad arguments.
  if (wanted < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf returns the uncut length: 10 wanted in 8 bytes gives 7.
  const std::size_t written =
      static_cast<std::size_t>(wanted) < size ? static_cast<std::size_t>(wanted) : size - 1;
  return static_cast<int>(written);
}

}  // namespace platform
