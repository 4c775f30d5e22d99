/*
 * Turns one event of the change stream into output text, as plain lines or as a single JSON
 * object. FormatWatchEvent picks the form. The plain form reads records through server_table.h and
 * so shares its escaping, while the JSON form parses the data and writes it out again, keeping
 * members the plain form does not show. The event's name decides which shape of data is required.
 */
#include "watch_lines.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "json/json_text.h"
#include "server_table.h"

namespace regctl {

namespace {

bool IsRecordEvent(const std::string& name) { return name == "put" || name == "snapshot"; }
bool IsNameEvent(const std::string& name) { return name == "delete" || name == "expire"; }

std::string Endpoint(const ServerRow& row) {
  const std::string addr = PrintableText(row.addr);
  // The colon marks an IPv6 address, whose own colons would otherwise run into the port: ::1 and
  // 7001 give [::1]:7001.
  return (row.addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + row.port;
}

// "ID EVENT NAME ADDR:PORT STATE", or without the address and the state.
std::string RecordLine(const std::string& head, const ServerRow& row, bool with_address) {
  std::string line = head + " " + PrintableText(row.name);
  if (with_address) line += " " + Endpoint(row) + " " + PrintableText(row.state);
  return line + "\n";
}

bool FormatPlain(const regclient::ServerSentEvent& event, std::string* lines) {
  const std::string head = (event.id.empty() ? std::string("-") : PrintableText(event.id)) + " " +
                           PrintableText(event.event);
  lines->clear();
  // Handled before the single-record events, because its data is a list and may yield many lines,
  // all with the same head.
  if (event.event == "snapshot") {
    std::vector<ServerRow> rows;
    if (!ReadServerList(event.data, &rows)) return false;
    for (const ServerRow& row : rows) *lines += RecordLine(head, row, true);
    // Without this, an empty registry would print nothing and the snapshot would go unseen.
    if (rows.empty()) *lines = head + "\n";
    return true;
  }
  if (IsRecordEvent(event.event) || IsNameEvent(event.event)) {
    ServerRow row;
    if (!ReadServerRecord(event.data, &row)) return false;
    *lines = RecordLine(head, row, event.event == "put");
    return true;
  }
  *lines = head + " " + PrintableText(event.data) + "\n";
  return true;
}

// A JSON value, compact and without the writer's trailing line feed.
std::string Compact(const Json::Value& value) {
  std::string text = json_text::WriteCompact(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The revision as a number when it is one, else as it came (null for
// none).
std::string IdMember(const std::string& id) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64 - 1 = 18446744073709551615,
  // whereas 20 digits could overflow.
  constexpr std::size_t kMostDigits = 19;  // so that every such number fits 64 bits
  const bool number =
      !id.empty() && id.size() <= kMostDigits &&
      std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Converting and printing again drops leading zeros, which JSON forbids in numbers: 007 becomes
  // 7.
  if (number) return std::to_string(std::strtoull(id.c_str(), nullptr, 10));
  return id.empty() ? "null" : Compact(Json::Value(id));
}

bool FormatJson(const regclient::ServerSentEvent& event, std::string* lines) {
  Json::Value data;
  if (!json_text::Parse(event.data, &data)) return false;
  const bool known = IsRecordEvent(event.event) || IsNameEvent(event.event);
  if (known && !data.isObject()) return false;
  // Looking up a member needs an object, which the check above has ensured for a snapshot.
  if (event.event == "snapshot" && !data["servers"].isArray()) return false;
  *lines = "{\"id\":" + IdMember(event.id) + ",\"event\":" + Compact(Json::Value(event.event)) +
           ",\"data\":" + Compact(data) + "}\n";
  return true;
}

}  // namespace

bool FormatWatchEvent(const regclient::ServerSentEvent& event, bool json, std::string* lines) {
  return json ? FormatJson(event, lines) : FormatPlain(event, lines);
}

}  // namespace regctl
