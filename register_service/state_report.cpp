#include "state_report.h"

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "flat_report.h"

namespace {

bool ParseDocument(const std::string& text, Json::Value* root) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  return reader.parse(text.data(), text.data() + text.size(), *root, false);
}

// Each converter looks at the type first: the library's own accessors throw
// on the cases they do not cover, and those count as a missing member here.
std::string ReadText(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      return std::string();
  }
}

template <typename Integer>
Integer ReadInteger(const Json::Value& value) {
  using Limits = std::numeric_limits<Integer>;
  switch (value.type()) {
    case Json::intValue: {
      const Json::LargestInt n = value.asLargestInt();
      return n >= static_cast<Json::LargestInt>(Limits::min()) &&
                     n <= static_cast<Json::LargestInt>(Limits::max())
                 ? static_cast<Integer>(n)
                 : 0;
    }
    case Json::uintValue: {
      const Json::LargestUInt n = value.asLargestUInt();
      return n <= static_cast<Json::LargestUInt>(Limits::max()) ? static_cast<Integer>(n) : 0;
    }
    case Json::realValue: {
      const double d = value.asDouble();
      return d >= static_cast<double>(Limits::min()) && d <= static_cast<double>(Limits::max())
                 ? static_cast<Integer>(d)
                 : 0;
    }
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

void CopyCut(const std::string& from, char* to, size_t capacity) {
  const size_t length = from.size() < capacity - 1 ? from.size() : capacity - 1;
  std::memcpy(to, from.data(), length);
  to[length] = '\0';
}

std::string Write(const Json::Value& answer) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  return writer.write(answer);
}

std::string WriteRefusal(const char* reason) {
  Json::Value answer(Json::objectValue);
  answer["result"] = 0;
  answer["des"] = reason;
  return Write(answer);
}

}  // namespace

ReportReading ReadStateReport(const std::string& text, std::string* name, ServerInfo* info) {
  // The library's reader costs several allocations per member; the common
  // flat report is read without it, with the same outcome.
  if (ReadFlatReport(text, name, info) == FlatReport::kRead) return ReportReading::kRead;
  if (text.size() > kMaxLibraryReportBytes) return ReportReading::kTooLong;
  return ReadStateReportWithJsonLibrary(text, name, info) ? ReportReading::kRead
                                                          : ReportReading::kInvalid;
}

bool ReadStateReportWithJsonLibrary(const std::string& text, std::string* name,
                                    ServerInfo* info) {
  std::string server;
  ServerInfo record{};
  // The library throws past its nesting limit (and its accessors on types
  // they do not cover): the text is then invalid like any other it refuses.
  try {
    Json::Value root;
    if (!ParseDocument(text, &root) || !root.isObject()) return false;
    // Read through a const reference: a missing member then reads as null
    // instead of being inserted.
    const Json::Value& report = root;
    server = ReadText(report["server"]);
    CopyCut(ReadText(report["addr"]), record.addr, sizeof(record.addr));
    CopyCut(ReadText(report["state"]), record.state, sizeof(record.state));
    record.port = ReadInteger<int32_t>(report["port"]);
    record.time = ReadInteger<uint32_t>(report["time"]);
  } catch (const std::exception&) {
    return false;
  }
  *name = std::move(server);
  *info = record;
  return true;
}

std::string WriteAnswerNotFound() { return WriteRefusal("server not found"); }

std::string WriteAnswerNotReady() { return WriteRefusal("server not ready"); }

std::string WriteAnswerFound(const std::string& name, const ServerInfo& info) {
  Json::Value answer(Json::objectValue);
  answer["result"] = 1;
  answer["server"] = name;
  answer["addr"] = std::string(info.addr);
  answer["port"] = info.port;
  answer["state"] = std::string(info.state);
  return Write(answer);
}
