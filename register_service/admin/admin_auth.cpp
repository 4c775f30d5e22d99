/*
 * Checks the value of an Authorization header against a token, and tells whether a token could
 * arrive in such a header unchanged. BearerTokenMatches requires the scheme prefix first, then
 * hands everything after it to SameSecret, which compares without stopping early. No state is kept
 * between calls.
 */
#include "admin_auth.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr char kScheme[] = "bearer ";
// Leaves out the terminating NUL but counts the space: 8 - 1 = 7 characters.
constexpr size_t kSchemeChars = sizeof(kScheme) - 1;

bool HasScheme(std::string_view header) {
  if (header.size() < kSchemeChars) return false;
  for (size_t i = 0; i < kSchemeChars; ++i) {
    const char c = header[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  const size_t longer = a.size() > b.size() ? a.size() : b.size();
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < longer; ++i) {
    // Past its end the shorter text reads as zero bytes, so "a" and "a\0" agree in every round;
    // only the length check that starts differ tells them apart.
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    differ = static_cast<unsigned char>(differ | (x ^ y));
  }
  return differ == 0;
}

bool BearerTokenMatches(const char* authorization, std::string_view token) {
  if (authorization == nullptr) return false;
  const std::string_view header(authorization, std::strlen(authorization));
  if (!HasScheme(header)) return false;
  // Nothing is trimmed: a second space after the scheme stays in the compared text.
  return SameSecret(header.substr(kSchemeChars), token);
}

bool BearerTokenCarriable(std::string_view token) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (token.empty() || blank(token.front()) || blank(token.back())) return false;
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}
