// The JSON texts the registry reads and writes: a server's state report
// (SetStateRequest.val) and the answer to a lookup (GetStateResponse.val).
//
// Both are read and written through json_text.h: a report the JSON library
// does not read (past its nesting limit, for one) is invalid, member types
// are checked before conversion, and answers are the compact form (members
// in ascending key order, no whitespace, a trailing "\n").
//
// Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "json/json_text.h"
#include "server_info.h"

// A value more than this many levels deep (the document itself is level 1)
// makes a report invalid JSON. A report is one flat object.
constexpr int kMaxReportNesting = json_text::kMaxNesting;

// Longest report text given to the JSON library's reader, whose cost is
// spent on the loop thread while every other peer waits. Its costliest
// shapes (arrays of numbers, of empty containers, deep nesting) take about
// 0.2 to 0.4 ms per KiB on a current machine, growing faster than the text
// past a few tens of KiB (a 1 MiB array of reals takes 200 to 400 ms); at
// this length they stay under 3 ms. Real reports are tens to hundreds of
// bytes, and a flat report of any length is read without the library
// (bench/state_report_bench.cpp measures both).
constexpr size_t kMaxLibraryReportBytes = 8192;

enum class ReportReading {
  kRead,     // `name` and `info` hold the report
  kInvalid,  // not a JSON object; the outputs are untouched
  kTooLong   // not of the flat shape and longer than kMaxLibraryReportBytes,
             // so not read; the outputs are untouched
};

// Reads a report into the registry key `name` and `info`. Members:
//   "server", "addr", "state": text from a string, true/false as
//     "true"/"false", anything else empty; addr and state cut to fit.
//   "port" (int32), "time" (uint32): from an integer in range, a real in
//     range (truncated toward zero), true/false as 1/0, anything else 0.
// kInvalid when the text is not valid JSON (nesting deeper than
// kMaxReportNesting included) or not an object.
ReportReading ReadStateReport(const std::string& text, std::string* name, ServerInfo* info);
// The same through the JSON library's reader alone, whatever the text's
// shape or length: the reference flat_report.h is held to. True when read,
// false, with the outputs untouched, when invalid.
bool ReadStateReportWithJsonLibrary(const std::string& text, std::string* name, ServerInfo* info);

// {"des":"server not found","result":0}\n
std::string WriteAnswerNotFound();
// {"des":"server not ready","result":0}\n
std::string WriteAnswerNotReady();
// {"addr":A,"port":P,"result":1,"server":S,"state":T}\n from the record.
std::string WriteAnswerFound(const std::string& name, const ServerInfo& info);
