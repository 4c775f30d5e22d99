/*
 * Turns registry records, errors and listings into JSON text. Each text of a record passes through
 * TextValue, and the values RecordValue returns are gathered by the caller into an array for
 * ListingBatch. A listing is the head of ListingFrameFor, then the batches, then the tail, in that
 * order.
 */
#include "admin_json.h"

#include <json/json.h>

#include "admin_text.h"
#include "json/json_text.h"
#include "text/copy_cut.h"

Json::Value TextValue(std::string_view text) {
  if (IsValidUtf8(text)) return Json::Value(std::string(text));
  Json::Value encoded(Json::objectValue);
  encoded["base64"] = Base64(text);
  return encoded;
}

std::string ReporterText(const RegisteredServer& record) {
  const std::string ip(FieldText(record.reporter_ip, sizeof(record.reporter_ip)));
  const std::string port = std::to_string(record.reporter_port);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

Json::Value RecordValue(std::string_view name, const RegisteredServer& record) {
  // Kept as raw bytes so that "ready" is compared on them, not on the JSON value, which may be a
  // base64 object.
  const std::string_view state = FieldText(record.state, sizeof(record.state));
  Json::Value value(Json::objectValue);
  value["server"] = TextValue(name);
  value["addr"] = TextValue(FieldText(record.addr, sizeof(record.addr)));
  value["port"] = record.port;
  value["state"] = TextValue(state);
  value["time"] = Json::UInt(record.time);
  value["ready"] = state == kReadyState;
  value["reported_at_ms"] = Json::Int64(record.reported_at_ms);
  value["reporter"] = TextValue(ReporterText(record));
  return value;
}

std::string ErrorDocument(const char* message) {
  Json::Value value(Json::objectValue);
  value["error"] = message;
  return json_text::WriteCompact(value);
}

std::string MethodNotAllowedDocument(const char* allowed_methods) {
  Json::Value value(Json::objectValue);
  value["error"] = "method not allowed";
  value["allow"] = allowed_methods;
  return json_text::WriteCompact(value);
}

// The document with an empty array, cut where the records go: "count"
// sorts before "servers", so the count is written first.
ListingFrame ListingFrameFor(uint64_t count) {
  Json::Value value(Json::objectValue);
  value["count"] = Json::UInt64(count);
  value["servers"] = Json::Value(Json::arrayValue);
  const std::string whole = json_text::WriteCompact(value);
  // For a count of 0 the brackets stand at index 21: the head is the first 22 characters, "["
  // included, and the tail is "]}\n".
  const size_t brackets = whole.rfind("[]");
  return ListingFrame{whole.substr(0, brackets + 1), whole.substr(brackets + 1)};
}

std::string ListingBatch(const Json::Value& batch, bool after_others) {
  if (batch.empty()) return std::string();
  // "[R,R]\n": the records are what lies between the brackets.
  const std::string written = json_text::WriteCompact(batch);
  // Searched from the end, since a record's own text may hold a "]". For "[1,2]\n" it is 4, so 3
  // characters from index 1 are taken: "1,2".
  const size_t close = written.rfind(']');
  std::string records = after_others ? "," : "";
  records.append(written, 1, close - 1);
  return records;
}
