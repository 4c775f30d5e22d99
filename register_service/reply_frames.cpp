#include "reply_frames.h"

#include "frame_header.h"
#include "register.h"
#include "s2s.pb.h"
#include "state_report.h"

namespace {

constexpr uint32_t kReportAccepted = 1;

std::string AnswerFrame(const std::string& answer) {
  s2s::GetStateResponse response;
  response.set_val(answer);
  std::string frame;
  BuildReplyFrame(s2s::GetState_Response, response, &frame);
  return frame;
}

}  // namespace

bool BuildReplyFrame(uint32_t msg_id, const google::protobuf::Message& msg, std::string* frame) {
  frame->clear();
  // ByteSizeLong also caches the sizes the serializer reuses.
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(kSendBufferBytes)) return false;
  frame->resize(kFrameHeaderBytes + size);
  auto* bytes = reinterpret_cast<unsigned char*>(&(*frame)[0]);
  WriteLittleEndian32(static_cast<uint32_t>(size) + kFrameHeaderBytes, bytes);
  WriteLittleEndian32(msg_id, bytes + kLengthFieldBytes);
  if (!msg.SerializePartialToArray(bytes + kFrameHeaderBytes, static_cast<int>(size))) {
    frame->clear();
    return false;
  }
  return true;
}

const std::string& ReportAcceptedFrame() {
  static const std::string frame = [] {
    s2s::SetStateResponse response;
    response.set_res(kReportAccepted);
    std::string built;
    BuildReplyFrame(s2s::SetState_Response, response, &built);
    return built;
  }();
  return frame;
}

const std::string& NotFoundFrame() {
  static const std::string frame = AnswerFrame(WriteAnswerNotFound());
  return frame;
}

const std::string& NotReadyFrame() {
  static const std::string frame = AnswerFrame(WriteAnswerNotReady());
  return frame;
}

bool BuildFoundFrame(const std::string& name, const ServerInfo& info, std::string* frame) {
  s2s::GetStateResponse response;
  response.set_val(WriteAnswerFound(name, info));
  return BuildReplyFrame(s2s::GetState_Response, response, frame);
}
