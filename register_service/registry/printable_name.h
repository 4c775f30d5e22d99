// The printable form of a name, or any peer's text, for a log line:
// registry names are arbitrary bytes, and written as they are one could
// forge a line of its own or pass for an escape.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
