// JSON texts as the service and its clients read and write them, over the
// JSON library's current reader and writer.
//
// Reading is the library's permissive one (comments allowed, any value as
// the document, its own limit of 1000 levels of nesting); a text comes from
// a peer, so whatever the library throws on it counts as a text it does not
// read. Writing is the compact form: no whitespace, members in ascending
// key order, and a trailing "\n". The conversions give a member's value as
// a field of the registry holds it, looking at the type first so that no
// accessor can throw.
//
// Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace Json {
class Value;
}

namespace json_text {

// The library's own nesting limit: a value more than this many levels deep
// (the document itself is level 1) makes the text unreadable.
constexpr int kMaxNesting = 1000;

// False, with `root` unspecified, when the library does not read `text`.
bool Parse(std::string_view text, Json::Value* root);

// The compact form of `value`, with the trailing line feed.
std::string WriteCompact(const Json::Value& value);

// A member as text: a string as it is, true/false as "true"/"false",
// anything else (missing, null, numbers, arrays, objects) empty.
std::string TextOf(const Json::Value& member);
// A member as a 32-bit integer of the registry: an integer in range, a real
// in range truncated toward zero, true/false as 1/0, anything else 0.
int32_t Int32Of(const Json::Value& member);
uint32_t Uint32Of(const Json::Value& member);

// The conversions above for a value already known to be of that kind, for
// a reader that scans the text itself and must agree with the library.
inline const char* BooleanText(bool value) { return value ? "true" : "false"; }
template <typename Integer, typename Number>
Integer FitOrZero(Number value) {
  using Limits = std::numeric_limits<Integer>;
  if constexpr (std::numeric_limits<Number>::is_signed) {
    if (value < 0 && static_cast<int64_t>(value) < static_cast<int64_t>(Limits::min())) return 0;
  }
  if (value > 0 && static_cast<uint64_t>(value) > static_cast<uint64_t>(Limits::max())) return 0;
  return static_cast<Integer>(value);
}

}  // namespace json_text
