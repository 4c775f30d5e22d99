/*
 * Sets up four 64-bit words from the key, folds the text into them eight bytes at a time, and
 * reduces them to one 64-bit value. Both public functions run the same template and differ only in
 * their round counts.
 */
#include "text/keyed_hash.h"

#include <cstddef>

namespace {

// `bits` must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t RotateLeft(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// The block at `at` as a little-endian number, on any host.
inline uint64_t LoadLittleEndian(const unsigned char* at) {
  uint64_t value = 0;
  for (int byte = 7; byte >= 0; --byte) value = (value << 8) | at[byte];
  return value;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  // Each step reads what earlier ones wrote, so reordering them changes every hash.
  void Round() {
    v0 += v1;
    v1 = RotateLeft(v1, 13);
    v1 ^= v0;
    v0 = RotateLeft(v0, 32);
    v2 += v3;
    v3 = RotateLeft(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = RotateLeft(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = RotateLeft(v1, 17);
    v1 ^= v2;
    v2 = RotateLeft(v2, 32);
  }
};

template <int kCompressionRounds, int kFinalRounds>
uint64_t SipHash(const HashKey& key, std::string_view text) {
  SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                 key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // Rounded down to a multiple of 8: 13 bytes give 8, leaving 5.
  const size_t whole = text.size() & ~size_t{7};
  auto compress = [&state](uint64_t block) {
    state.v3 ^= block;
    for (int round = 0; round < kCompressionRounds; ++round) state.Round();
    state.v0 ^= block;
  };
  for (size_t at = 0; at < whole; at += 8) compress(LoadLittleEndian(bytes + at));
  // The last block holds the bytes left over and, in its top byte, the
  // length: texts that differ only in trailing zero bytes differ here.
  uint64_t last = static_cast<uint64_t>(text.size()) << 56;
  // With 13 bytes, bytes 12 down to 8 go to shifts 32 down to 0; at most seven remain, so the top
  // byte stays free for the length.
  for (size_t at = text.size(); at > whole; --at)
    last |= uint64_t{bytes[at - 1]} << (8 * (at - 1 - whole));
  // Runs even with nothing left over, so an empty text still compresses one block.
  compress(last);
  state.v2 ^= 0xff;
  for (int round = 0; round < kFinalRounds; ++round) state.Round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace

uint64_t SipHash13(const HashKey& key, std::string_view text) { return SipHash<1, 3>(key, text); }

uint64_t SipHash24(const HashKey& key, std::string_view text) { return SipHash<2, 4>(key, text); }
