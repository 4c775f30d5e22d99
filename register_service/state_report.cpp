#include "state_report.h"

#include <json/json.h>

#include "flat_report.h"
#include "json/json_text.h"
#include "text/copy_cut.h"

namespace {

std::string WriteRefusal(const char* reason) {
  Json::Value answer(Json::objectValue);
  answer["result"] = 0;
  answer["des"] = reason;
  return json_text::WriteCompact(answer);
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

bool ReadStateReportWithJsonLibrary(const std::string& text, std::string* name, ServerInfo* info) {
  Json::Value root;
  if (!json_text::Parse(text, &root) || !root.isObject()) return false;
  // Read through a const reference: a missing member then reads as null
  // instead of being inserted.
  const Json::Value& report = root;
  *name = json_text::TextOf(report["server"]);
  CopyCut(info->addr, sizeof(info->addr), json_text::TextOf(report["addr"]));
  CopyCut(info->state, sizeof(info->state), json_text::TextOf(report["state"]));
  info->port = json_text::Int32Of(report["port"]);
  info->time = json_text::Uint32Of(report["time"]);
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
  return json_text::WriteCompact(answer);
}
