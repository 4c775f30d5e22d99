// The frame every message of the s2s schema travels in, both directions:
//
//   offset 0        4        8
//          +--------+--------+---------------------+
//          | length | msg id | body, length - 8 B  |
//          | u32 LE | u32 LE | s2s message         |
//          +--------+--------+---------------------+
//
// length counts the whole frame, header included; both fields are
// little-endian whatever the host. The service takes frames of
// kFrameHeaderBytes to kMaxReceivedFrameBytes and sends bodies of at most
// kMaxSentBodyBytes, so a peer never needs to take a longer one.
//
// Header-only, no state; any thread. The message ids are the schema's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "s2s.pb.h"

namespace s2s {

constexpr uint32_t kLengthFieldBytes = 4;
constexpr uint32_t kFrameHeaderBytes = 8;
constexpr uint32_t kMaxReceivedFrameBytes = 1048576;
constexpr uint32_t kMaxSentBodyBytes = 4194304;
constexpr uint32_t kMaxSentFrameBytes = kMaxSentBodyBytes + kFrameHeaderBytes;

constexpr uint32_t kSetStateRequest = SetState_Request;
constexpr uint32_t kSetStateResponse = SetState_Response;
constexpr uint32_t kGetStateRequest = GetState_Request;
constexpr uint32_t kGetStateResponse = GetState_Response;

// The little-endian u32 at `bytes` (four readable bytes).
inline uint32_t ReadLittleEndian32(const void* bytes) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Writes `value` little-endian into the four bytes at `out`.
inline void WriteLittleEndian32(uint32_t value, void* out) {
  auto* b = static_cast<unsigned char*>(out);
  b[0] = static_cast<unsigned char>(value);
  b[1] = static_cast<unsigned char>(value >> 8);
  b[2] = static_cast<unsigned char>(value >> 16);
  b[3] = static_cast<unsigned char>(value >> 24);
}

struct FrameHeader {
  uint32_t length;  // whole frame, header included
  uint32_t msg_id;
};

// The header in the first kFrameHeaderBytes bytes at `bytes`.
inline FrameHeader DecodeFrameHeader(const void* bytes) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return FrameHeader{ReadLittleEndian32(b), ReadLittleEndian32(b + kLengthFieldBytes)};
}

// Writes the header of a frame carrying `body_bytes` as `msg_id` into the
// kFrameHeaderBytes bytes at `out`.
inline void EncodeFrameHeader(uint32_t msg_id, size_t body_bytes, void* out) {
  auto* b = static_cast<unsigned char*>(out);
  WriteLittleEndian32(static_cast<uint32_t>(body_bytes) + kFrameHeaderBytes, b);
  WriteLittleEndian32(msg_id, b + kLengthFieldBytes);
}

// A whole frame: the header, then `body`.
inline std::string EncodeFrame(uint32_t msg_id, std::string_view body) {
  std::string frame(kFrameHeaderBytes, '\0');
  EncodeFrameHeader(msg_id, body.size(), &frame[0]);
  frame.append(body.data(), body.size());
  return frame;
}

}  // namespace s2s
