// What the system-independent part of the platform layer
// (platform_common.cpp) asks of each system's half.
#pragma once

namespace platform {

// The characters that end a directory name in a path of this system.
extern const char kPathSeparators[];

enum class AddressFamily { kIPv4, kIPv6 };

// The bytes of an address of either family, in network order.
constexpr int kLargestAddressBytes = 16;

// True when `text` is, as a whole, a numeric address of `family` in the
// system's own reading; its bytes (4 or 16) then go to `bytes` when that
// is not null and holds kLargestAddressBytes.
bool ParsesAsAddress(AddressFamily family, const char* text, unsigned char* bytes = nullptr);

}  // namespace platform
