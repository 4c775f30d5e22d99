// The JSON texts the registry reads and writes: a server's state report
// (SetStateRequest.val) and the answer to a lookup (GetStateResponse.val).
//
// A peer controls the report text, so reading never lets the JSON library
// throw: nesting depth is bounded before the parse and every member's type
// is checked before it is converted. Answers are the JSON library's compact
// form: members in ascending key order, no whitespace, a trailing "\n".
//
// Free functions without state; any thread.
#pragma once

#include <string>

#include "server_info.h"

// Deepest nesting of arrays and objects a report may have; deeper documents
// count as invalid JSON. A report is one flat object.
constexpr int kMaxReportNesting = 64;

// Reads a report into the registry key `name` and `info`. Members:
//   "server", "addr", "state": text from a string, true/false as
//     "true"/"false", anything else empty; addr and state cut to fit.
//   "port" (int32), "time" (uint32): from an integer in range, a real in
//     range (truncated toward zero), true/false as 1/0, anything else 0.
// False, with the outputs untouched, when the text is not valid JSON, nests
// deeper than kMaxReportNesting, or is not an object.
bool ReadStateReport(const std::string& text, std::string* name, ServerInfo* info);
// The same through the JSON library's reader alone, whatever the text's
// shape: the reference flat_report.h is held to.
bool ReadStateReportWithJsonLibrary(const std::string& text, std::string* name,
                                    ServerInfo* info);

// {"des":"server not found","result":0}\n
std::string WriteAnswerNotFound();
// {"des":"server not ready","result":0}\n
std::string WriteAnswerNotReady();
// {"addr":A,"port":P,"result":1,"server":S,"state":T}\n from the record.
std::string WriteAnswerFound(const std::string& name, const ServerInfo& info);
