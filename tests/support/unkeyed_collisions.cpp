#include "unkeyed_collisions.h"

namespace test_support {

namespace {

constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr uint64_t kSeed = 0xc70f6907;
constexpr size_t kNameBytes = 16;

// The multiplier is odd, so it has an inverse modulo 2^64: each Newton
// step doubles the bits that are right.
constexpr uint64_t InverseOf(uint64_t odd) {
  uint64_t inverse = odd;
  for (int step = 0; step < 6; ++step) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr uint64_t kMulInverse = InverseOf(kMul);
static_assert(kMul * kMulInverse == 1, "the multiplier's inverse");

// A shift of 47 or more: applied twice it gives the value back.
uint64_t ShiftMix(uint64_t value) { return value ^ (value >> 47); }

uint64_t LoadLittleEndian(const char* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t byte = bytes; byte > 0; --byte)
    value = (value << 8) + static_cast<unsigned char>(at[byte - 1]);
  return value;
}

// What one block adds to the state before the state is multiplied.
uint64_t BlockMix(uint64_t block) { return ShiftMix(block * kMul) * kMul; }
// The block that adds `mix`.
uint64_t BlockFor(uint64_t mix) { return ShiftMix(mix * kMulInverse) * kMulInverse; }

// Bytes a JSON string carries without an escape, and that any terminal
// shows.
bool Carried(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
}

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:";
constexpr uint64_t kAlphabetSize = sizeof(kAlphabet) - 1;

// The `number`th first block, distinct for every number below
// kAlphabetSize^8.
void FirstBlock(uint64_t number, char* block) {
  for (int at = 0; at < 8; ++at) {
    block[at] = kAlphabet[number % kAlphabetSize];
    number /= kAlphabetSize;
  }
}

}  // namespace

uint64_t UnkeyedStringHash(std::string_view text) {
  const size_t whole = text.size() & ~size_t{7};
  uint64_t hash = kSeed ^ (text.size() * kMul);
  for (size_t at = 0; at < whole; at += 8) {
    hash ^= BlockMix(LoadLittleEndian(text.data() + at, 8));
    hash *= kMul;
  }
  if ((text.size() & 7) != 0) {
    hash ^= LoadLittleEndian(text.data() + whole, text.size() & 7);
    hash *= kMul;
  }
  hash = ShiftMix(hash) * kMul;
  return ShiftMix(hash);
}

std::vector<std::string> UnkeyedCollidingNames(size_t count, uint64_t variant) {
  // The state every name must reach after its second block; any value.
  const uint64_t target = 0x5eed0f5eed0f5eedULL ^ variant;
  const uint64_t before_multiply = target * kMulInverse;
  const uint64_t start = kSeed ^ (kNameBytes * kMul);
  std::vector<std::string> names;
  names.reserve(count);
  char name[kNameBytes];
  // Far apart per variant, so that two sets share no first block.
  for (uint64_t number = variant * 0x100000000ULL; names.size() < count; ++number) {
    FirstBlock(number, name);
    const uint64_t state = (start ^ BlockMix(LoadLittleEndian(name, 8))) * kMul;
    uint64_t second = BlockFor(before_multiply ^ state);
    bool carried = true;
    for (size_t at = 8; at < kNameBytes; ++at, second >>= 8) {
      name[at] = static_cast<char>(second & 0xff);
      carried = carried && Carried(static_cast<unsigned char>(name[at]));
    }
    if (carried) names.emplace_back(name, kNameBytes);
  }
  return names;
}

}  // namespace test_support
