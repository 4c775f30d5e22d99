#include "show_lines.h"

#include <json/json.h>

#include "duration_text.h"
#include "json/json_text.h"
#include "server_table.h"

namespace regctl {

namespace {

constexpr int64_t kMsPerSecond = 1000;

std::optional<int64_t> ExpiresAt(const ServerRow& row, ExpirePeriod expire) {
  if (!expire.has_value() || *expire <= 0 || !row.has_reported_at) return std::nullopt;
  return row.reported_at_ms + *expire * kMsPerSecond;
}

std::string ExpiryText(const ServerRow& row, ExpirePeriod expire, int64_t now_ms) {
  if (!expire.has_value() || !row.has_reported_at) return "-";
  if (*expire <= 0) return "never";
  const int64_t left_ms = *ExpiresAt(row, expire) - now_ms;
  return left_ms > 0 ? "in " + CoarseDuration(left_ms) : "due now";
}

std::string Shown(const std::string& text) { return text.empty() ? "-" : PrintableText(text); }

}  // namespace

bool FormatShow(const std::string& record_json, ExpirePeriod expire, int64_t now_ms, bool json,
                std::string* out) {
  ServerRow row;
  Json::Value record;
  if (!ReadServerRecord(record_json, &row) || !json_text::Parse(record_json, &record) ||
      !record.isObject())
    return false;
  const std::optional<int64_t> expires_at = ExpiresAt(row, expire);
  if (json) {
    record["expires_at_ms"] = expires_at.has_value() ? Json::Value(Json::Int64(*expires_at))
                                                     : Json::Value(Json::nullValue);
    *out = json_text::WriteCompact(record);
    return true;
  }
  const Json::Value& reporter = record["reporter"];
  *out = "name: " + Shown(row.name) + "\n";
  *out += "state: " + Shown(row.state) + "\n";
  *out += "addr: " + Shown(row.addr) + "\n";
  *out += "port: " + Shown(row.port) + "\n";
  *out += "reporter: " + Shown(reporter.isString() ? reporter.asString() : "") + "\n";
  *out +=
      "age: " + (row.has_reported_at ? CoarseDuration(now_ms - row.reported_at_ms) : "-") + "\n";
  *out += "expires: " + ExpiryText(row, expire, now_ms) + "\n";
  return true;
}

}  // namespace regctl
