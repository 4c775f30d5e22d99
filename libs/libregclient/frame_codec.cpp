/*
 * Writes and reads the two little-endian words that open a frame, byte by byte, so the result does
 * not depend on the machine's byte order.
 */
#include "frame_codec.h"

namespace regclient {

namespace {

void AppendLittleEndian32(uint32_t value, std::string* out) {
  // The low byte goes first: 8193 (0x2001) becomes 01 20 00 00.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

uint32_t ReadLittleEndian32(const char* bytes) {
  // Plain char may be signed, and a byte of 0x80 or more would then spread ones over the higher
  // bytes.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

std::string EncodeFrame(uint32_t msg_id, const std::string& body) {
  std::string frame;
  frame.reserve(kFrameHeaderBytes + body.size());
  AppendLittleEndian32(static_cast<uint32_t>(body.size()) + kFrameHeaderBytes, &frame);
  AppendLittleEndian32(msg_id, &frame);
  return frame + body;
}

FrameHeader DecodeHeader(const char* bytes) {
  return FrameHeader{ReadLittleEndian32(bytes), ReadLittleEndian32(bytes + 4)};
}

}  // namespace regclient
