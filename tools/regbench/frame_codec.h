// The bodies regbench's hot path writes and reads, encoded and decoded by
// hand inside the frame of s2s_frame.h: each request is a one-string
// message, so a generated protobuf class would only add allocations.
//
//   body: 0A varint(n) n bytes
//
// Plain functions on caller-owned buffers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "s2s_frame.h"

namespace regbench {

// Key byte of field 1 with wire type 2 (length-delimited): the only field of
// SetStateRequest, GetStateRequest and GetStateResponse.
constexpr uint8_t kStringField1Key = 0x0A;

// Appends one frame whose body is the single string field 1 holding `text`.
void AppendStringFrame(std::string& out, uint32_t message_id, std::string_view text);

// Decodes a body that must be exactly field 1 as a string, consumed to its
// last byte (what the service sends in a GetStateResponse). False when the
// body has any other shape; `text` is then left unchanged.
bool DecodeStringField1(std::string_view body, std::string_view& text);

}  // namespace regbench
