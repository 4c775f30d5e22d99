/*
 * Turns the admin interface's JSON into ServerRow values and those rows into aligned text.
 * ReadServerRecord and ReadServerList both go through ReadRow, so one record reads the same either
 * way. FormatServerTable escapes the texts first, then measures them, and lays out the lines last,
 * because column widths must count the escaped form. No state is kept between calls.
 */
#include "server_table.h"

#include <json/json.h>

#include <algorithm>
#include <cstddef>

#include "duration_text.h"
#include "json/json_text.h"

namespace regctl {

namespace {

// The header and CellsOf must both supply this many cells, since FormatServerTable indexes each
// line up to it.
constexpr std::size_t kColumns = 5;
using Line = std::vector<std::string>;

std::string TextOf(const Json::Value& member) {
  if (member.isString()) return member.asString();
  // The isObject test comes first because jsoncpp does not allow a lookup by key on a string or
  // number.
  if (member.isObject() && member["base64"].isString()) return "b64:" + member["base64"].asString();
  return {};
}

ServerRow ReadRow(const Json::Value& record) {
  ServerRow row;
  row.name = TextOf(record["server"]);
  row.state = TextOf(record["state"]);
  row.addr = TextOf(record["addr"]);
  // A port that is missing, not a number or too large for an int leaves the cell empty and the row
  // is still kept.
  if (record["port"].isInt()) row.port = std::to_string(record["port"].asInt());
  row.has_reported_at = record["reported_at_ms"].isInt64();
  if (row.has_reported_at) row.reported_at_ms = record["reported_at_ms"].asInt64();
  return row;
}

void AppendEscaped(char c, std::string* shown) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Plain char may be signed, and a negative value would index outside kHex. Byte 0x1B becomes
  // \x1B.
  const auto byte = static_cast<unsigned char>(c);
  *shown += "\\x";
  *shown += kHex[byte >> 4];
  *shown += kHex[byte & 0x0F];
}

// The UTF-8 form of a C1 control (C2 80 to C2 9F) starts at text[i].
bool IsC1ControlAt(const std::string& text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// Characters rather than bytes, so that UTF-8 names line up.
std::size_t Width(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3 A9
  // count as one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Line CellsOf(const ServerRow& row, int64_t now_ms) {
  return {PrintableText(row.name), PrintableText(row.state), PrintableText(row.addr), row.port,
          row.has_reported_at ? CoarseDuration(now_ms - row.reported_at_ms) : std::string()};
}

// Cells padded to their column's width; the padding after the last
// non-empty cell is left off.
std::string LayOut(const Line& cells, const std::vector<std::size_t>& widths) {
  std::string text;
  std::size_t end = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // With a widest name of zone1 (5), NAME is followed by 5 - 4 + 2 = 3 spaces.
    if (i > 0) text.append(widths[i - 1] - Width(cells[i - 1]) + 2, ' ');
    text += cells[i];
    if (!cells[i].empty()) end = text.size();
  }
  text.resize(end);
  return text + "\n";
}

}  // namespace

std::string PrintableText(const std::string& text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (IsC1ControlAt(text, i)) {
      AppendEscaped(text[i], &shown);
      // The increment consumes the second byte of the pair, so C2 9B comes out once as \xC2\x9B.
      AppendEscaped(text[++i], &shown);
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendEscaped(text[i], &shown);
    } else {
      shown += text[i];
    }
  }
  return shown;
}

bool ReadServerRecord(const std::string& json, ServerRow* row) {
  Json::Value record;
  if (!json_text::Parse(json, &record) || !record.isObject()) return false;
  *row = ReadRow(record);
  return true;
}

bool ReadServerList(const std::string& json, std::vector<ServerRow>* rows) {
  Json::Value root;
  if (!json_text::Parse(json, &root) || !root.isObject() || !root["servers"].isArray())
    return false;
  // Rows gather here first, so a bad record halfway leaves the caller's *rows untouched.
  std::vector<ServerRow> read;
  for (const Json::Value& record : root["servers"]) {
    if (!record.isObject()) return false;
    read.push_back(ReadRow(record));
  }
  *rows = std::move(read);
  return true;
}

std::string FormatServerTable(const std::vector<ServerRow>& rows, int64_t now_ms) {
  std::vector<Line> lines = {{"NAME", "STATE", "ADDR", "PORT", "AGE"}};
  for (const ServerRow& row : rows) lines.push_back(CellsOf(row, now_ms));
  std::vector<std::size_t> widths(kColumns, 0);
  // Each width is the maximum over all lines, header included, which keeps the unsigned
  // subtraction in LayOut from wrapping.
  for (const Line& line : lines)
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], Width(line[i]));
  std::string table;
  for (const Line& line : lines) table += LayOut(line, widths);
  return table;
}

}  // namespace regctl
