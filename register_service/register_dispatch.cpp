// CRegister's way in for messages: every complete incoming frame goes by
// its id to one of the two handlers, each of which parses its request, asks
// the registry (registry.h) and answers (register_reply.cpp): state reports
// in, lookups answered. Before the frames of a read are handled, the look
// ahead starts loading what their lookups will read.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "log/log.h"
#include "register.h"
#include "reply_frames.h"
#include "s2s.pb.h"
#include "s2s_frame.h"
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

// Below this the registry lives in the caches and the look ahead would
// only cost its hashing.
constexpr size_t kLookAheadFromRecords = 1 << 16;

}  // namespace

void CRegister::on_frame(void* owner, int32_t conn_id, uint32_t msg_id, const char* body,
                         int32_t length) {
  static_cast<CRegister*>(owner)->ProcessMsg(conn_id, msg_id, body, length);
}

bool CRegister::ProcessMsg(int32_t conn_id, uint32_t msg_id, const char* body, int32_t length) {
  switch (msg_id) {
    case s2s::kSetStateRequest:
      ++counters_.report_frames;
      SetServerInfo(conn_id, body, length);
      break;
    case s2s::kGetStateRequest:
      ++counters_.lookup_frames;
      GetServerInfo(conn_id, body, length);
      break;
    default:
      ++counters_.other_frames;
      if (MayLogPeerError(conn_id))
        LOG_ERROR("CRegister::ProcessMsg", "can not find cmd:%d", static_cast<int32_t>(msg_id));
      break;
  }
  return true;
}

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
  if (refused.outcome == PutOutcome::kRefusedAtCount)
    ++counters_.records_refused_at_count;
  else
    ++counters_.records_refused_over_budget;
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

// The look ahead over the frames of one read: with a registry far
// larger than the caches, every lookup waits for memory twice, for its
// index slot and then for its record, and the lookups of one read wait one
// after another. The names in the read are known before the first frame is
// handled, so their slots are requested together, then their records,
// and the waits overlap. Nothing here changes what a frame does: a guess
// from bytes that are not what they seem (a read that continues a partial
// frame, a body that is no lookup) only loads memory nobody reads.
//
// Lookups looked ahead at per read (kLookAheadFrames): as many as the
// memory keeps in flight.
void CRegister::PrefetchLookups(const char* data, uint64_t count) {
  looked_ahead_count_ = 0;
  looked_ahead_next_ = 0;
  if (registry_.records().size() < kLookAheadFromRecords) return;
  int found = 0;
  uint64_t at = 0;
  while (found < kLookAheadFrames && count - at >= s2s::kFrameHeaderBytes) {
    const s2s::FrameHeader header = s2s::DecodeFrameHeader(data + at);
    if (header.length < s2s::kFrameHeaderBytes || header.length > count - at) break;
    std::string_view name;
    // The name that leads the body, whatever follows it: where the schema
    // reads another (a second name, which it takes instead), the lookup
    // only hashes its own name, as LookupHashOf compares them.
    if (header.msg_id == s2s::kGetStateRequest &&
        s2s::DecodeLeadingString(std::string_view(data + at + s2s::kFrameHeaderBytes,
                                                  header.length - s2s::kFrameHeaderBytes),
                                 &name)) {
      looked_ahead_[found] = LookedAhead{name, CRecordStore::HashOf(name)};
      registry_.records().Prefetch(looked_ahead_[found++].hash);
    }
    at += header.length;
  }
  for (int i = 0; i < found; ++i) registry_.records().PrefetchRecord(looked_ahead_[i].hash);
  looked_ahead_count_ = found;
}

// The lookups of a read come in the order the look ahead saw them; a frame
// it guessed wrong (one that continued a partial frame, say) only makes
// the next lookup compare and hash its name itself.
uint64_t CRegister::LookupHashOf(std::string_view name) {
  if (looked_ahead_next_ < looked_ahead_count_ && looked_ahead_[looked_ahead_next_].name == name)
    return looked_ahead_[looked_ahead_next_++].hash;
  return CRecordStore::HashOf(name);
}
