// The 8-byte header in front of every message body, both directions:
//
//   offset 0        4        8
//          +--------+--------+---------------------+
//          | length | msg id | body, length - 8 B  |
//          | u32 LE | u32 LE | s2s message         |
//          +--------+--------+---------------------+
//
// length counts the whole frame, header included. Both fields are
// little-endian whatever the host. Header-only; no state, any thread.
#pragma once

#include <cstdint>

constexpr int32_t kLengthFieldBytes = 4;
constexpr int32_t kFrameHeaderBytes = 8;

// Reads the little-endian u32 at `bytes` (four readable bytes).
inline uint32_t ReadLittleEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Writes `value` little-endian into the four bytes at `out`.
inline void WriteLittleEndian32(uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}
