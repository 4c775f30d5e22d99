// The JSON texts a peer of the service writes and reads: its own state
// report, and the answer to a lookup.
//
// Both go through json_text.h: an answer the JSON library does not read
// (past its limit of 1000 levels of nesting, for one) is malformed, and
// member types are checked before conversion. Free functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace regclient {

struct StateReport {
  std::string server;
  std::string addr;
  int32_t port = 0;
  std::string state;  // "OPEN" makes lookups for the server succeed
  uint32_t time = 0;  // the report's time, Unix seconds by convention
};

// The report as compact JSON: {"addr":...,"port":...,"server":...,
// "state":...,"time":...} and a line feed.
std::string WriteStateReport(const StateReport& report);

struct LookupAnswer {
  int result = 0;      // 1: known and "OPEN"
  std::string des;     // result 0: "server not found" or "server not ready"
  std::string server;  // result 1: the report's fields
  std::string addr;
  int32_t port = 0;
  std::string state;
};

// Reads an answer. False when `text` is not a JSON object whose "result"
// is 0 or 1 (the reply is then malformed); other members that are missing
// or of another type read as empty or 0.
bool ReadLookupAnswer(const std::string& text, LookupAnswer* answer);

}  // namespace regclient
