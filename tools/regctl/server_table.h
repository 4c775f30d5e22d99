// The admin interface's list of servers as `regctl list` shows it: the JSON
// answer read into rows of texts, and the rows laid out as a table.
//
// A text that is not UTF-8 comes from the interface as {"base64":"..."};
// it is shown as "b64:" and that base64. Free functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace regctl {

struct ServerRow {
  std::string name;
  std::string state;
  std::string addr;
  std::string port;  // decimal
  bool has_reported_at = false;
  int64_t reported_at_ms = 0;  // Unix milliseconds of the last report
};

// Reads {"count":N,"servers":[{"server":...,"state":...,"addr":...,
// "port":...,"reported_at_ms":...}, ...]}. False when the text is not such
// an object with an array of objects; a member that is missing or of
// another type reads as empty.
bool ReadServerList(const std::string& json, std::vector<ServerRow>* rows);

// Reads one record, {"server":...,"state":...,...}, the same way. False
// when the text is not a JSON object.
bool ReadServerRecord(const std::string& json, ServerRow* row);

// `text` with its control characters written as \xNN, so that no name can
// move the terminal's cursor or end a line.
std::string PrintableText(const std::string& text);

// A header line NAME STATE ADDR PORT AGE and one line per row, columns two
// spaces apart, AGE the time from reported_at_ms to now_ms, each text as
// PrintableText shows it.
std::string FormatServerTable(const std::vector<ServerRow>& rows, int64_t now_ms);

}  // namespace regctl
