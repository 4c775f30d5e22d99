// What the system-independent part of the platform layer
// (platform_common.cpp) asks of each system's half.
#pragma once

namespace platform {

// The characters that end a directory name in a path of this system.
extern const char kPathSeparators[];

enum class AddressFamily { kIPv4, kIPv6 };

// True when `text` is, as a whole, a numeric address of `family` in the
// system's own reading.
bool ParsesAsAddress(AddressFamily family, const char* text);

}  // namespace platform
