/*
 * Writes and reads message bodies that consist of one length-prefixed string. Encoding appends to
 * the caller's buffer, so frames can be laid end to end, and fills in each header last. Decoding
 * copies nothing: the text it returns points into the body it was given.
 */
#include "frame_codec.h"

namespace regbench {
namespace {

constexpr uint32_t kVarintMoreBit = 0x80;
constexpr uint32_t kVarintPayloadMask = 0x7F;
constexpr int kVarintPayloadBits = 7;
// A varint that describes a length below 4 GiB takes at most 5 bytes.
constexpr size_t kMaxLengthVarintBytes = 5;

void AppendVarint(std::string& out, uint32_t value) {
  while (value >= kVarintMoreBit) {
    // Lowest seven bits first: 300 becomes AC 02.
    out.push_back(static_cast<char>((value & kVarintPayloadMask) | kVarintMoreBit));
    value >>= kVarintPayloadBits;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

void AppendStringFrame(std::string& out, uint32_t message_id, std::string_view text) {
  const size_t frame_start = out.size();
  out.resize(frame_start + s2s::kFrameHeaderBytes);  // written below, once the body's size is known
  out.push_back(static_cast<char>(kStringField1Key));
  AppendVarint(out, static_cast<uint32_t>(text.size()));
  out.append(text.data(), text.size());
  const size_t body_bytes = out.size() - frame_start - s2s::kFrameHeaderBytes;
  // The address is taken only now, because the appends above may have moved the string's storage.
  s2s::EncodeFrameHeader(message_id, body_bytes, &out[frame_start]);
}

bool DecodeStringField1(std::string_view body, std::string_view& text) {
  if (body.empty() || static_cast<uint8_t>(body[0]) != kStringField1Key) return false;
  uint64_t length = 0;
  size_t at = 1;
  for (size_t i = 0; i < kMaxLengthVarintBytes; ++i) {
    if (at >= body.size()) return false;
    const uint32_t byte = static_cast<uint8_t>(body[at++]);
    length |= static_cast<uint64_t>(byte & kVarintPayloadMask) << (kVarintPayloadBits * i);
    if ((byte & kVarintMoreBit) != 0) continue;
    // Rejects both a cut-off text and bytes left over after it.
    if (length != body.size() - at) return false;
    text = body.substr(at);
    return true;
  }
  return false;
}

}  // namespace regbench
