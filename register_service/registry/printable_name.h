// Texts of the admin interface that come from peers: registry names and
// fields are arbitrary bytes, so before they reach a JSON document or a log
// line they are checked or made safe here.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when `text` is well-formed UTF-8: no overlong form, no surrogate,
// nothing above U+10FFFF, no cut sequence. A NUL byte is a valid character.
bool IsValidUtf8(std::string_view text);

// Standard base64 (RFC 4648, "+/" and "=" padding).
std::string Base64(std::string_view bytes);

// Longest printable form PrintableForLog writes before it cuts.
constexpr size_t kMaxPrintableChars = 200;

// `text` with every byte outside 0x20..0x7E and every backslash written as
// \xHH, so that a peer's name can neither forge a line nor pass for an
// escape. A form longer than kMaxPrintableChars is cut after the last
// byte's form that fits and "..." follows: a long name cannot push the
// rest of its line past the log's line length.
std::string PrintableForLog(std::string_view text);
// The same form, NUL-terminated, in a buffer of fixed size: for lines
// written by the thousand (a sweep's expiries), without an allocation.
struct PrintableForm {
  char text[kMaxPrintableChars + 4];  // the form, "..." after a cut, the NUL
};
void WritePrintableForLog(std::string_view text, PrintableForm* form);
