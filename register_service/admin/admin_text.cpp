/*
 * Checks bytes for UTF-8 and encodes bytes as base64, each in one forward pass. IsValidUtf8 takes
 * a sequence's length from its lead byte, has SecondByteFits judge the second byte and
 * IsContinuation the rest, then jumps to the next lead. Base64 turns three bytes into four digits
 * and pads the remainder.
 */
#include "admin_text.h"

#include <cstdint>

namespace {

// The length of the sequence led by `lead`, 0 for a byte that cannot lead.
size_t SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only lead overlong forms of characters below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The second byte's range is what rules out overlong forms, surrogates and
// code points above U+10FFFF (RFC 3629's table).
bool SecondByteFits(uint8_t lead, uint8_t second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return IsContinuation(second);
  }
}

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<uint8_t>(text[at]);
    const size_t length = SequenceLength(lead);
    // `at` is below the size here, so the subtraction cannot wrap; a cut sequence fails before its
    // missing bytes are read.
    if (length == 0 || length > text.size() - at) return false;
    if (length > 1 && !SecondByteFits(lead, static_cast<uint8_t>(text[at + 1]))) return false;
    for (size_t i = 2; i < length; ++i)
      if (!IsContinuation(static_cast<uint8_t>(text[at + i]))) return false;
    at += length;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    // The uint8_t casts keep a negative char from sign-extending over the other bytes. "Man" gives
    // 0x4D616E, digits 19, 22, 5 and 46: "TWFu".
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
                           static_cast<uint8_t>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out.push_back(kBase64Digits[(group >> shift) & 63]);
  }
  const size_t left = bytes.size() - at;
  if (left == 0) return out;
  // One byte left gives two digits and "==", two give three digits and "=": "M" is 19 and 16, so
  // "TQ==".
  uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 16;
  if (left == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
  out.push_back(kBase64Digits[(group >> 18) & 63]);
  out.push_back(kBase64Digits[(group >> 12) & 63]);
  out.push_back(left == 2 ? kBase64Digits[(group >> 6) & 63] : '=');
  out.push_back('=');
  return out;
}
