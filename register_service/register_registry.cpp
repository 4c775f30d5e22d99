// CRegister's registry handlers: each parses its request, asks the
// registry (registry.h) and answers: state reports in, lookups answered.
#include <chrono>
#include <limits>

#include "log/log.h"
#include "register.h"
#include "reply_frames.h"
#include "s2s.pb.h"
#include "server_connection.h"
#include "state_report.h"
#include "text/copy_cut.h"

namespace {

// jsoncpp writes at most six bytes for a byte of a text (\u0001 for 0x01),
// so an answer can pass the send limit only when six times its texts and
// the rest of it do; only then is it built to be measured.
bool AnswerFits(const std::string& name, const ServerInfo& info, size_t* answer_bytes) {
  *answer_bytes = 0;
  if (FieldText(info.state, sizeof(info.state)) != kReadyState) return true;  // "not ready"
  // The answer with empty texts and the longest port, and the field's tag and
  // longest length before it in the reply's body.
  static const size_t fixed_bytes = [] {
    ServerInfo longest{};
    CopyCut(longest.state, sizeof(longest.state), kReadyState);
    longest.port = std::numeric_limits<int32_t>::min();
    return WriteAnswerFound(std::string(), longest).size() + 1 + 5;
  }();
  const size_t text_bytes = name.size() + FieldText(info.addr, sizeof(info.addr)).size();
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

static_assert(kReporterIpBytes == kSlotAddrBytes, "a record keeps its reporter as a slot does");

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void CRegister::SetServerInfo(int32_t conn_id, const char* body, int32_t length) {
  if (!ParseRequest(this, conn_id, report_request_.get(), body, length,
                    "CRegister::SetServerInfo")) {
    ++counters_.bad_bodies;
    return;
  }
  ++counters_.reports;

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
      RegisteredServer content;
      static_cast<ServerInfo&>(content) = info;
      const SlotPeer reporter = connections_->PeerOf(conn_id);
      CopyCut(content.reporter_ip, sizeof(content.reporter_ip), reporter.addr);
      content.reporter_port = reporter.port;
      content.reported_at_ms = ReportTimeMs();
      // Room for the answer that the first lookup of a ready record builds.
      const size_t answer_room = FieldText(info.state, sizeof(info.state)) == kReadyState
                                     ? FoundFrameBytesExpected(name.size(), info)
                                     : 0;
      const PutResult put = registry_.Put(name, CRecordStore::HashOf(name), content, answer_room);
      if (put.outcome == PutOutcome::kRefusedAtCount ||
          put.outcome == PutOutcome::kRefusedOverBudget)
        RefusedRecord(conn_id, put, name.size());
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
  if (!ParseRequest(this, conn_id, lookup_request_.get(), body, length,
                    "CRegister::GetServerInfo")) {
    ++counters_.bad_bodies;
    return;
  }

  const std::string& name = lookup_request_->name();
  const LookupResult found = registry_.Lookup(name, LookupHashOf(name));
  std::string_view frame;
  switch (found.outcome) {
    case LookupOutcome::kNotFound:
      frame = NotFoundFrame();
      ++counters_.lookups_not_found;
      break;
    case LookupOutcome::kNotReady:
      frame = NotReadyFrame();
      ++counters_.lookups_not_ready;
      break;
    case LookupOutcome::kFound:
      frame = AnswerFrameFor(found);
      ++counters_.lookups_found;
      break;
  }

  bool sent = false;
  if (!frame.empty()) {
    sent = SendFrameToServer(conn_id, frame);
  } else {
    // Too long to prebuild: SendMsgToServer refuses it with its own line.
    s2s::GetStateResponse response;
    response.set_val(WriteAnswerFound(name, found.record->Copy()));
    sent = SendMsgToServer(conn_id, s2s::GetState_Response, response);
  }
  if (!sent) LOG_ERROR("CRegister::GetServerInfo", "send msg to server error");
}

int64_t CRegister::ReportTimeMs() {
  if (!in_read_) return WallClockMs();
  if (!wall_clock_read_) {
    wall_ms_ = WallClockMs();
    wall_clock_read_ = true;
  }
  return wall_ms_;
}

void CRegister::RefusedRecord(int32_t conn_id, const PutResult& refused, size_t name_bytes) {
  ++counters_.records_refused;
  if (!MayLogPeerError(conn_id)) return;
  const SlotPeer peer = connections_->PeerOf(conn_id);
  registry_.LogRefusal(refused, conn_id, peer.addr, peer.port, name_bytes);
}

// Built in the send buffer, then kept in the record's own block; a record
// whose answer cannot be built keeps none, and its lookups try again.
std::string_view CRegister::AnswerFrameFor(const LookupResult& found) {
  if (!found.answer.empty()) return found.answer;
  if (!BuildFoundFrame(std::string(found.record->name()), found.record->Copy(), &send_buf_))
    return std::string_view();
  return registry_.KeepAnswer(found.record, send_buf_);
}
