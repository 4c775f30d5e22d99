// The character classes and small text rules of HTTP/1.1 messages that the
// request writer, the response reader and the body decoder share: ASCII
// only, whatever the locale. Free functions; any thread.
#pragma once

#include <string_view>

namespace regclient {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The characters of a header name (a token).
bool IsTokenChar(char c);

// ASCII letters compared without their case, as header names are.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// `text` without the blanks (spaces and tabs) at either end.
std::string_view TrimBlanks(std::string_view text);

}  // namespace regclient
