// CRegister's registry handlers: state reports in, lookups answered.
#include <cstring>
#include <limits>

#include "log/log.h"
#include "register.h"
#include "reply_frames.h"
#include "s2s.pb.h"
#include "state_report.h"

namespace {

constexpr const char* kReadyState = "OPEN";

// jsoncpp writes at most six bytes for a byte of a text (\u0001 for 0x01),
// so an answer can pass the send limit only when six times its texts and
// the rest of it do; only then is it built to be measured.
bool AnswerFits(const std::string& name, const ServerInfo& info, size_t* answer_bytes) {
  *answer_bytes = 0;
  if (std::strcmp(info.state, kReadyState) != 0) return true;  // answered "not ready"
  // The answer with empty texts and the longest port, and the field's tag and
  // longest length before it in the reply's body.
  static const size_t fixed_bytes = [] {
    ServerInfo longest{};
    std::strcpy(longest.state, kReadyState);
    longest.port = std::numeric_limits<int32_t>::min();
    return WriteAnswerFound(std::string(), longest).size() + 1 + 5;
  }();
  const size_t text_bytes = name.size() + std::strlen(info.addr);
  if (fixed_bytes + 6 * text_bytes <= s2s::kMaxSentBodyBytes) return true;
  s2s::GetStateResponse response;
  response.set_val(WriteAnswerFound(name, info));
  *answer_bytes = response.val().size();
  return response.ByteSizeLong() <= s2s::kMaxSentBodyBytes;
}

// Parses a request body; a bad one is logged within conn_id's error budget
// and silently refused past it. ParseFromArray is the partial parse and the
// check of required fields in one, plus a line of the protobuf runtime's
// own on standard error, which a peer must not be able to repeat at will.
bool ParseRequest(CRegister* service, int32_t conn_id, google::protobuf::MessageLite* request,
                  const char* body, int32_t length, const char* function) {
  if (request->ParsePartialFromArray(body, length) && request->IsInitialized()) return true;
  if (service->MayLogPeerError(conn_id)) {
    request->ParseFromArray(body, length);
    LOG_ERROR(function, "ParseFromArray msg failed");
  }
  return false;
}

}  // namespace

void CRegister::SetServerInfo(int32_t conn_id, const char* body, int32_t length) {
  if (!ParseRequest(this, conn_id, report_request_.get(), body, length, "CRegister::SetServerInfo"))
    return;

  // A report that is not a JSON object is ignored; the peer is told the
  // same as for any other report, since the reply never depended on content.
  std::string name;
  ServerInfo info{};
  switch (ReadStateReport(report_request_->val(), &name, &info)) {
    case ReportReading::kRead: {
      size_t answer_bytes = 0;
      if (!AnswerFits(name, info, &answer_bytes)) {
        // Stored, it would be found by lookups that can never be answered.
        if (MayLogPeerError(conn_id))
          LOG_WARN("CRegister::SetServerInfo",
                   "answer too long to send, name len:%zu answer len:%zu", name.size(),
                   answer_bytes);
        break;
      }
      RegisteredServer& entry = EntryFor(name);
      static_cast<ServerInfo&>(entry) = info;
      // The old answer described the old record; clear() keeps the storage
      // for the next lookup to rebuild into.
      entry.answer_frame.clear();
      break;
    }
    case ReportReading::kTooLong:
      if (MayLogPeerError(conn_id))
        LOG_WARN("CRegister::SetServerInfo", "report too long to read, len:%zu",
                 report_request_->val().size());
      break;
    case ReportReading::kInvalid:
      break;
  }

  if (!SendFrameToServer(conn_id, ReportAcceptedFrame()))
    LOG_ERROR("CRegister::SetServerInfo", "send msg to server error");
}

void CRegister::GetServerInfo(int32_t conn_id, const char* body, int32_t length) {
  if (!ParseRequest(this, conn_id, lookup_request_.get(), body, length, "CRegister::GetServerInfo"))
    return;

  const auto indexed = lookup_index_.find(lookup_request_->name());
  const auto found = indexed == lookup_index_.end() ? servers_.end() : indexed->second;
  const std::string* frame = nullptr;
  if (found == servers_.end())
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
  const auto indexed = lookup_index_.find(name);
  if (indexed != lookup_index_.end()) return indexed->second->second;
  const auto placed = servers_.try_emplace(name).first;
  lookup_index_.emplace(placed->first, placed);
  return placed->second;
}

const std::string* CRegister::AnswerFrameFor(
    std::map<std::string, RegisteredServer>::iterator entry) {
  std::string& frame = entry->second.answer_frame;
  if (frame.empty() && !BuildFoundFrame(entry->first, entry->second, &frame)) return nullptr;
  return &frame;
}
