// The frame every message travels in, as the client writes and reads it:
//
//   offset 0        4        8
//          +--------+--------+---------------------+
//          | length | msg id | body, length - 8 B  |
//          | u32 LE | u32 LE | s2s message         |
//          +--------+--------+---------------------+
//
// length counts the whole frame, header included. Free functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace regclient {

constexpr uint32_t kFrameHeaderBytes = 8;
// The service sends bodies of at most 4 MiB; anything longer is not a frame
// of this protocol.
constexpr uint32_t kMaxFrameBytes = 4194304 + kFrameHeaderBytes;

constexpr uint32_t kSetStateRequest = 8192;
constexpr uint32_t kSetStateResponse = 8193;
constexpr uint32_t kGetStateRequest = 8194;
constexpr uint32_t kGetStateResponse = 8195;

// Header and body of one frame.
std::string EncodeFrame(uint32_t msg_id, const std::string& body);

struct FrameHeader {
  uint32_t length;  // whole frame, header included
  uint32_t msg_id;
};

// Reads the header from the first kFrameHeaderBytes bytes of `bytes`.
FrameHeader DecodeHeader(const char* bytes);

}  // namespace regclient
