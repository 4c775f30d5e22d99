#include "frame_codec.h"

namespace regbench {
namespace {

constexpr uint32_t kVarintMoreBit = 0x80;
constexpr uint32_t kVarintPayloadMask = 0x7F;
constexpr int kVarintPayloadBits = 7;
// A varint that describes a length below 4 GiB takes at most 5 bytes.
constexpr size_t kMaxLengthVarintBytes = 5;

void AppendLe32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

void AppendVarint(std::string& out, uint32_t value) {
  while (value >= kVarintMoreBit) {
    out.push_back(static_cast<char>((value & kVarintPayloadMask) | kVarintMoreBit));
    value >>= kVarintPayloadBits;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

void AppendStringFrame(std::string& out, uint32_t message_id, std::string_view text) {
  const size_t frame_start = out.size();
  AppendLe32(out, 0);  // patched below, once the body's size is known
  AppendLe32(out, message_id);
  out.push_back(static_cast<char>(kStringField1Key));
  AppendVarint(out, static_cast<uint32_t>(text.size()));
  out.append(text.data(), text.size());
  const uint32_t frame_bytes = static_cast<uint32_t>(out.size() - frame_start);
  for (int i = 0; i < 4; ++i) out[frame_start + i] = static_cast<char>(frame_bytes >> (8 * i));
}

uint32_t ReadLe32(const char* bytes) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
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
    if (length != body.size() - at) return false;
    text = body.substr(at);
    return true;
  }
  return false;
}

}  // namespace regbench
