// Names that all share one value of the standard library's string hash on
// 64-bit libstdc++ (std::hash<std::string>, std::_Hash_bytes with its fixed
// starting value), computed the way a hostile peer would compute them offline.
//
// The hash of a 16-byte name mixes its two 8-byte blocks into a state one
// after the other, and each step can be run backwards: for any first block
// the second block that brings the state to a chosen value can be solved
// for. The first blocks are printable and distinct, and only solutions of
// printable bytes without a quote or a backslash are kept (about one in
// 3300), so every name can travel in a JSON string as it is.
//
// Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The 64-bit std::_Hash_bytes(text, size, 0xc70f6907), as std::hash of a
// string computes it, written out.
uint64_t UnkeyedStringHash(std::string_view text);

// `count` distinct 16-byte names whose UnkeyedStringHash is one and the
// same; `variant` picks another set of first blocks.
std::vector<std::string> UnkeyedCollidingNames(size_t count, uint64_t variant = 0);

}  // namespace test_support
