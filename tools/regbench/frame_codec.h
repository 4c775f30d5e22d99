// The few pieces of the service's wire format that regbench needs, encoded
// and decoded by hand: each request is a one-string message, so a generated
// protobuf class would only add allocations to the client's hot path.
//
//   offset 0        4           8
//          +--------+-----------+----------------------------------+
//          | length | message id| body: 0A varint(n) n bytes        |
//          +--------+-----------+----------------------------------+
//   length and id are little-endian; length counts the whole frame.
//
// Plain functions on caller-owned buffers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace regbench {

constexpr uint32_t kSetStateRequestId = 8192;
constexpr uint32_t kSetStateResponseId = 8193;
constexpr uint32_t kGetStateRequestId = 8194;
constexpr uint32_t kGetStateResponseId = 8195;
constexpr size_t kFrameHeaderBytes = 8;
// The largest frame the service may send: a 4 MiB body plus the header.
constexpr size_t kMaxReplyFrameBytes = 4194304 + kFrameHeaderBytes;
// Key byte of field 1 with wire type 2 (length-delimited): the only field of
// SetStateRequest, GetStateRequest and GetStateResponse.
constexpr uint8_t kStringField1Key = 0x0A;

// Appends one frame whose body is the single string field 1 holding `text`.
void AppendStringFrame(std::string& out, uint32_t message_id, std::string_view text);

// Reads an unsigned 32-bit little-endian value from 4 bytes at `bytes`.
uint32_t ReadLe32(const char* bytes);

// Decodes a body that must be exactly field 1 as a string, consumed to its
// last byte (what the service sends in a GetStateResponse). False when the
// body has any other shape; `text` is then left unchanged.
bool DecodeStringField1(std::string_view body, std::string_view& text);

}  // namespace regbench
