/*
 * Builds a configuration path and tests for numeric addresses, taking the separators and the
 * address parser from the system's half.
 */
#include "platform/platform.h"
#include "platform/platform_system.h"

namespace platform {

std::string ConfigPathForExecutable(const std::string& executable_path) {
  if (executable_path.empty()) return std::string();
  const size_t separator = executable_path.find_last_of(kPathSeparators);
  const size_t name_start = separator == std::string::npos ? 0 : separator + 1;
  // Starting at the file name skips dots in directories: "/opt/v1.2/app" becomes
  // "/opt/v1.2/app.ini", and "/opt/app.x.y" becomes "/opt/app.ini".
  const size_t dot = executable_path.find('.', name_start);
  if (dot == std::string::npos) return executable_path + ".ini";
  return executable_path.substr(0, dot + 1) + "ini";
}

bool IsNumericAddress(const std::string& text) {
  return ParsesAsAddress(AddressFamily::kIPv4, text.c_str()) ||
         ParsesAsAddress(AddressFamily::kIPv6, text.c_str());
}

}  // namespace platform
