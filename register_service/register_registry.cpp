// CRegister's registry handlers: state reports in, lookups answered.
#include <cstring>

#include "log/log.h"
#include "register.h"
#include "reply_frames.h"
#include "s2s.pb.h"
#include "state_report.h"

namespace {

constexpr const char* kReadyState = "OPEN";

}  // namespace

void CRegister::SetServerInfo(int32_t conn_id, const char* body, int32_t length) {
  if (!report_request->ParseFromArray(body, length)) {
    LOG_ERROR("CRegister::SetServerInfo", "ParseFromArray msg failed");
    return;
  }

  // A report that is not a JSON object is ignored; the peer is told the
  // same as for any other report, since the reply never depended on content.
  std::string name;
  ServerInfo info{};
  if (ReadStateReport(report_request->val(), &name, &info)) {
    RegisteredServer& entry = EntryFor(name);
    static_cast<ServerInfo&>(entry) = info;
    // The old answer described the old record; clear() keeps the storage
    // for the next lookup to rebuild into.
    entry.answer_frame.clear();
  }

  if (!SendFrameToServer(conn_id, ReportAcceptedFrame()))
    LOG_ERROR("CRegister::SetServerInfo", "send msg to server error");
}

void CRegister::GetServerInfo(int32_t conn_id, const char* body, int32_t length) {
  if (!lookup_request->ParseFromArray(body, length)) {
    LOG_ERROR("CRegister::GetServerInfo", "ParseFromArray msg failed");
    return;
  }

  const auto indexed = lookup_index.find(lookup_request->name());
  const auto found = indexed == lookup_index.end() ? servers.end() : indexed->second;
  const std::string* frame = nullptr;
  if (found == servers.end())
    frame = &NotFoundFrame();
  else if (!found->second.answer_frame.empty())
    frame = &found->second.answer_frame;  // built only for a ready record
  else if (std::strcmp(found->second.state, kReadyState) != 0)
    frame = &NotReadyFrame();
  else
    frame = AnswerFrameFor(found);

  bool sent = false;
  if (frame != nullptr) {
    sent = SendFrameToServer(conn_id, *frame);
  } else {
    // Too long to prebuild: SendMsgToServer refuses it with its own line.
    s2s::GetStateResponse response;
    response.set_val(WriteAnswerFound(found->first, found->second));
    sent = SendMsgToServer(conn_id, s2s::GetState_Response, response);
  }
  if (!sent) LOG_ERROR("CRegister::GetServerInfo", "send msg to server error");
}

RegisteredServer& CRegister::EntryFor(const std::string& name) {
  const auto indexed = lookup_index.find(name);
  if (indexed != lookup_index.end()) return indexed->second->second;
  const auto placed = servers.try_emplace(name).first;
  lookup_index.emplace(placed->first, placed);
  return placed->second;
}

const std::string* CRegister::AnswerFrameFor(
    std::map<std::string, RegisteredServer>::iterator entry) {
  std::string& frame = entry->second.answer_frame;
  if (frame.empty() && !BuildFoundFrame(entry->first, entry->second, &frame)) return nullptr;
  return &frame;
}
