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
// SetStateRequest, GetStateRequest and GetStateResponse each hold one field,
// a text, and their body is that field in protobuf's encoding:
//
//   +-----+-----------------+-----------+
//   | 0A  | n, varint 1-5 B | text, n B |
//   +-----+-----------------+-----------+
//
// 0A is the key of field 1, length-delimited; the varint holds n seven bits
// a byte, low bits first, the top bit set on every byte but the last. The
// codec below writes that body and reads it back, for the sides that skip
// the generated classes on a hot path; the service parses with the schema.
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

// Key byte of field 1 with wire type 2 (length-delimited): the one field of
// SetStateRequest, GetStateRequest and GetStateResponse.
constexpr uint8_t kStringFieldKey = 0x0A;
// A varint of a length below 4 GiB takes at most 5 bytes; the decoders
// refuse a longer one.
constexpr size_t kMaxLengthVarintBytes = 5;

// Appends the body that carries `text` as the one string field to `out`.
inline void AppendStringBody(std::string_view text, std::string* out) {
  out->push_back(static_cast<char>(kStringFieldKey));
  uint64_t length = text.size();
  while (length >= 0x80) {
    out->push_back(static_cast<char>((length & 0x7F) | 0x80));
    length >>= 7;
  }
  out->push_back(static_cast<char>(length));
  out->append(text.data(), text.size());
}

// The body that carries `text` as the one string field.
inline std::string EncodeStringBody(std::string_view text) {
  std::string body;
  AppendStringBody(text, &body);
  return body;
}

// Appends a whole frame of `msg_id` whose body carries `text`, written in
// place: no body is built apart and copied.
inline void AppendStringFrame(uint32_t msg_id, std::string_view text, std::string* out) {
  const size_t frame_start = out->size();
  out->resize(frame_start + kFrameHeaderBytes);  // written once the body's size is known
  AppendStringBody(text, out);
  EncodeFrameHeader(msg_id, out->size() - frame_start - kFrameHeaderBytes, &(*out)[frame_start]);
}

// Reads the string field at the start of `body`: true with `text` naming its
// bytes inside `body` and *field_bytes (when not null) the bytes the field
// takes, key and length included; false, both untouched, when `body` does
// not begin with the key, its length varint is cut or longer than
// kMaxLengthVarintBytes, or the text runs past the end. What follows the
// field is not looked at.
inline bool DecodeLeadingString(std::string_view body, std::string_view* text,
                                size_t* field_bytes = nullptr) {
  if (body.empty() || static_cast<uint8_t>(body[0]) != kStringFieldKey) return false;
  uint64_t length = 0;
  size_t at = 1;
  for (size_t i = 0; i < kMaxLengthVarintBytes && at < body.size(); ++i) {
    const auto byte = static_cast<uint8_t>(body[at++]);
    length |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) != 0) continue;
    if (length > body.size() - at) return false;
    *text = body.substr(at, static_cast<size_t>(length));
    if (field_bytes != nullptr) *field_bytes = at + static_cast<size_t>(length);
    return true;
  }
  return false;
}

// Reads a body that is exactly the one string field, to its last byte: the
// shape every side writes. False, `text` untouched, for any other body (one
// with more fields after it included: the schema's parser reads those).
inline bool DecodeStringBody(std::string_view body, std::string_view* text) {
  std::string_view found;
  size_t field_bytes = 0;
  if (!DecodeLeadingString(body, &found, &field_bytes) || field_bytes != body.size()) return false;
  *text = found;
  return true;
}

}  // namespace s2s
