// The name index's keyed hash: the rounds against their authors' published
// values, the key's dependence on every bit, and the process key drawn
// from the system's random source, or from the clock when that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "name_hash_key.h"
#include "test_support.h"
#include "text/keyed_hash.h"

namespace {

// The key 00 01 .. 0f of the published test values.
HashKey CountingKey() {
  unsigned char bytes[16];
  for (int at = 0; at < 16; ++at) bytes[at] = static_cast<unsigned char>(at);
  HashKey key;
  std::memcpy(&key.k0, bytes, 8);
  std::memcpy(&key.k1, bytes + 8, 8);
  return key;
}

// Messages 00 01 .. (length - 1).
std::string CountingText(size_t length) {
  std::string text;
  for (size_t at = 0; at < length; ++at) text.push_back(static_cast<char>(at));
  return text;
}

struct PublishedValue {
  uint64_t (*hash)(const HashKey&, std::string_view);
  size_t length;
  uint64_t value;
};

// Lengths 0, 7, 8 and 15 take every path: an empty last block, a last
// block of seven bytes, one whole block and a whole block with seven more.
const PublishedValue kPublished[] = {
    {SipHash24, 0, 0x726fdb47dd0e0e31ULL}, {SipHash24, 7, 0xab0200f58b01d137ULL},
    {SipHash24, 8, 0x93f5f5799a932462ULL}, {SipHash24, 15, 0xa129ca6149be45e5ULL},
    {SipHash13, 0, 0xabac0158050fc4dcULL},
};

TEST(KeyedHash, GivesThePublishedValues) {
  for (const PublishedValue& published : kPublished)
    EXPECT_EQ(published.hash(CountingKey(), CountingText(published.length)), published.value)
        << (published.hash == SipHash24 ? "2-4" : "1-3") << ", length " << published.length;
}

// Each bit of the key and each bit of a name changes the value: a key
// that were partly ignored would leave names that collide for all keys.
TEST(KeyedHash, EveryBitOfTheKeyAndOfTheNameCounts) {
  const std::string name = "zone-17-game-00423";
  const HashKey key = CountingKey();
  std::set<uint64_t> values{SipHash13(key, name)};
  for (int bit = 0; bit < 128; ++bit) {
    HashKey flipped = key;
    (bit < 64 ? flipped.k0 : flipped.k1) ^= uint64_t{1} << (bit % 64);
    values.insert(SipHash13(flipped, name));
  }
  for (size_t bit = 0; bit < name.size() * 8; ++bit) {
    std::string changed = name;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    values.insert(SipHash13(key, changed));
  }
  EXPECT_EQ(values.size(), 1 + 128 + name.size() * 8);
}

bool FailingSource(void* /*buffer*/, size_t /*bytes*/) { return false; }
// A source that claims success but gives zeros, which would be no key.
bool ZeroSource(void* buffer, size_t bytes) {
  std::memset(buffer, 0, bytes);
  return true;
}
bool CountingSource(void* buffer, size_t bytes) {
  for (size_t at = 0; at < bytes; ++at)
    static_cast<unsigned char*>(buffer)[at] = static_cast<unsigned char>(at);
  return true;
}

TEST(NameHashKey, ComesFromTheRandomSource) {
  test_support::LogCapture log;
  const HashKey key = DrawHashKey(CountingSource);
  EXPECT_EQ(key.k0, CountingKey().k0);
  EXPECT_EQ(key.k1, CountingKey().k1);
  EXPECT_TRUE(log.Lines().empty());
}

// Without a random key the index must not quietly fall back to a fixed
// one: the failure is logged once, and the key is neither zero nor the
// same from one draw to the next (the clock has moved on, the stack slot
// may differ).
TEST(NameHashKey, FailingSourceIsLoggedAndGivesAKeyOfThisProcess) {
  for (auto* source : {FailingSource, ZeroSource}) {
    test_support::LogCapture log;
    const HashKey key = DrawHashKey(source);
    EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
    EXPECT_EQ(log.Count("ERROR, (DrawHashKey) no random key from the system"), 1)
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  std::set<std::pair<uint64_t, uint64_t>> keys;
  for (int draw = 0; draw < 3; ++draw) {
    const HashKey key = DrawHashKey(FailingSource);
    keys.insert({key.k0, key.k1});
    // Waits for the clock to move, so that the next draw sees another time.
    const auto drawn = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() == drawn) {
    }
  }
  EXPECT_EQ(keys.size(), 3u);
}

TEST(NameHashKey, ProcessKeyIsDrawnOnceAndIsNotZero) {
  const HashKey& first = ProcessHashKey();
  EXPECT_FALSE(first.k0 == 0 && first.k1 == 0);
  EXPECT_EQ(&ProcessHashKey(), &first);
}

}  // namespace
