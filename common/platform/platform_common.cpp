#include <cstring>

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

// Only what cannot reach another machine: a name the system maps to itself
// by convention, 127.0.0.0/8, ::1 and IPv4's loopback mapped into IPv6.
bool IsLoopbackAddress(const std::string& text) {
  if (text == "localhost") return true;
  unsigned char bytes[kLargestAddressBytes] = {};
  if (ParsesAsAddress(AddressFamily::kIPv4, text.c_str(), bytes)) return bytes[0] == 127;
  if (!ParsesAsAddress(AddressFamily::kIPv6, text.c_str(), bytes)) return false;
  constexpr unsigned char kLoopback[kLargestAddressBytes] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kLoopback, sizeof(kLoopback)) == 0) return true;
  return std::memcmp(bytes, kMappedPrefix, sizeof(kMappedPrefix)) == 0 && bytes[12] == 127;
}

}  // namespace platform
