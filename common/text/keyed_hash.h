// SipHash, a keyed hash of a text: without the key, nobody can compute
// texts that share a value, or even tell which of two texts hashes higher,
// so a table hashed with a secret key cannot be filled with names chosen to
// land in one place.
//
// SipHash-1-3 (one compression round per 8-byte block, three to finish)
// is the table's hash: fast for short names, and strong enough against
// offline collision search while the key stays in the process.
// SipHash-2-4 is the same function with the rounds its authors publish
// test values for, which check the rounds both share.
//
// Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <string_view>

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

uint64_t SipHash13(const HashKey& key, std::string_view text);
uint64_t SipHash24(const HashKey& key, std::string_view text);
