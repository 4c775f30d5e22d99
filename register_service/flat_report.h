// A quick reader for the shape nearly every state report has: one flat JSON
// object whose member values are plain strings (no escapes), integers (no
// fraction, exponent or leading zero, at most 18 digits), true, false or
// null, with nothing but whitespace around the tokens.
//
// For such a text it gives exactly what the JSON library's reader and the
// conversions of state_report.h give; for any other text it declines and
// the library decides (comments, escapes, reals, nesting, trailing text and
// every malformed document go that way), up to the length state_report.h
// gives the library. So it changes the cost of a report, never its outcome.
//
// A free function without state; any thread.
#pragma once

#include <string>

#include "server_info.h"

enum class FlatReport {
  kRead,     // `name` and `info` hold the report
  kDeclined  // not of the flat shape; the outputs are untouched
};

FlatReport ReadFlatReport(const std::string& text, std::string* name, ServerInfo* info);
