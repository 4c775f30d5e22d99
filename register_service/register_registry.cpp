// CRegister's registry handlers: state reports in, lookups answered, and
// a record deleted by an operator.
#include <chrono>
#include <limits>

#include "printable_name.h"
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
      const uint64_t hash = CRecordStore::HashOf(name);
      // A record past its time is gone even before a sweep has removed it:
      // a report for it starts a new one, which watchers see as an expiry
      // and a put.
      StoredRecord* existing = FindInTime(name, hash);
      const bool changed = existing == nullptr || !existing->SameContent(info);
      // Room for the answer that the first lookup of a ready record builds.
      const size_t answer_room = FieldText(info.state, sizeof(info.state)) == kReadyState
                                     ? FoundFrameBytesExpected(name.size(), info)
                                     : 0;
      // A name already stored always renews: its record grows by a few
      // short fields at most, while a new name can cost up to a frame.
      if (existing == nullptr &&
          !RoomForNewRecord(
              conn_id, name.size(),
              sizeof(StoredRecord) + StoredRecord::RoomFor(name, content, answer_room)))
        break;
      StoredRecord* record = existing != nullptr
                                 ? servers_.Rewrite(existing, hash, content, answer_room)
                                 : servers_.Create(name, hash, content, answer_room);
      Renew(record);
      // A report that only renews the record is no news to a watcher.
      if (changed) PublishChange(RecordChange::kPut, name, &content);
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
  StoredRecord* found = FindInTime(name, LookupHashOf(name));
  std::string_view frame;
  if (found == nullptr) {
    frame = NotFoundFrame();
    ++counters_.lookups_not_found;
  } else if (!found->answer_frame().empty()) {
    frame = found->answer_frame();  // built only for a ready record
    ++counters_.lookups_found;
  } else if (!found->ready()) {
    frame = NotReadyFrame();
    ++counters_.lookups_not_ready;
  } else {
    frame = AnswerFrameFor(found);
    ++counters_.lookups_found;
  }

  bool sent = false;
  if (!frame.empty()) {
    sent = SendFrameToServer(conn_id, frame);
  } else {
    // Too long to prebuild: SendMsgToServer refuses it with its own line.
    s2s::GetStateResponse response;
    response.set_val(WriteAnswerFound(name, found->Copy()));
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

bool CRegister::RoomForNewRecord(int32_t conn_id, size_t name_bytes, size_t block_bytes) {
  const uint64_t budget = static_cast<uint64_t>(config_.records_budget_mb) * kBytesPerMiB;
  const bool counted_out = servers_.size() >= static_cast<size_t>(config_.max_records);
  if (!counted_out && servers_.record_bytes() + block_bytes <= budget) return true;
  ++counters_.records_refused;
  if (!MayLogPeerError(conn_id)) return false;
  const SlotPeer peer = connections_->PeerOf(conn_id);
  if (counted_out) {
    LOG_WARN("CRegister::SetServerInfo",
             "new record refused, records at max_records, conn_id:%d addr:%s:%d name len:%zu "
             "records:%zu max_records:%d",
             conn_id, peer.addr, peer.port, name_bytes, servers_.size(), config_.max_records);
  } else {
    LOG_WARN("CRegister::SetServerInfo",
             "new record refused, records over records_budget_mb, conn_id:%d addr:%s:%d name "
             "len:%zu bytes:%zu record bytes:%llu budget:%llu",
             conn_id, peer.addr, peer.port, name_bytes, block_bytes,
             static_cast<unsigned long long>(servers_.record_bytes()),
             static_cast<unsigned long long>(budget));
  }
  return false;
}

StoredRecord* CRegister::FindInTime(std::string_view name, uint64_t hash) {
  StoredRecord* found = servers_.Find(name, hash);
  if (found == nullptr || !Overdue(*found)) return found;
  ExpireRecord(found, hash);
  return nullptr;
}

std::string_view CRegister::AnswerFrameFor(StoredRecord* record) {
  if (record->answer_frame().empty()) {
    // Built in the send buffer, then kept in the record's own block.
    if (!BuildFoundFrame(std::string(record->name()), record->Copy(), &send_buf_))
      return std::string_view();
    record = servers_.KeepAnswer(record, send_buf_);
  }
  return record->answer_frame();
}

bool CRegister::EraseRecord(const std::string& name, const std::string& admin_peer,
                            RegisteredServer* removed) {
  const uint64_t hash = CRecordStore::HashOf(name);
  StoredRecord* found = FindInTime(name, hash);
  if (found == nullptr) return false;
  const RemovedRecord record = servers_.Remove(found, hash);
  if (record == nullptr) return false;
  *removed = record->Copy();
  LOG_INFO("CRegister::EraseRecord", "server deleted, name:%s admin:%s",
           PrintableForLog(name).c_str(), admin_peer.c_str());
  PublishChange(RecordChange::kDelete, name, nullptr);
  return true;
}
