/*
 * Turns protobuf messages into complete wire frames, header and body in one string. FrameMessage
 * does the work for every builder here; the three constant replies keep its result in
 * function-local statics, while BuildFoundFrame makes one per record and FoundFrameBytesExpected
 * estimates that frame's length from a template built once.
 */
#include "reply_frames.h"

#include "s2s.pb.h"
#include "s2s_frame.h"
#include "state_report.h"
#include "text/copy_cut.h"

namespace {

constexpr uint32_t kReportAccepted = 1;

// A message that cannot be framed gives an empty string, since FrameMessage leaves frame empty on
// failure.
std::string FramedOrEmpty(uint32_t msg_id, const google::protobuf::Message& msg) {
  std::string frame;
  size_t body_bytes = 0;
  FrameMessage(msg_id, msg, &frame, &body_bytes);
  return frame;
}

std::string AnswerFrame(const std::string& answer) {
  s2s::GetStateResponse response;
  response.set_val(answer);
  return FramedOrEmpty(s2s::kGetStateResponse, response);
}

}  // namespace

Framing FrameMessage(uint32_t msg_id, const google::protobuf::Message& msg, std::string* frame,
                     size_t* body_bytes) {
  frame->clear();
  // ByteSizeLong also caches the sizes the serializer reuses.
  *body_bytes = msg.ByteSizeLong();
  // The refused length stays in body_bytes, while frame is already empty.
  if (*body_bytes > s2s::kMaxSentBodyBytes) return Framing::kTooLong;
  frame->resize(s2s::kFrameHeaderBytes + *body_bytes);
  s2s::EncodeFrameHeader(msg_id, *body_bytes, &(*frame)[0]);
  // The Partial call does not check required fields, so a message lacking one is still framed.
  if (!msg.SerializePartialToArray(&(*frame)[s2s::kFrameHeaderBytes],
                                   static_cast<int>(*body_bytes))) {
    frame->clear();
    return Framing::kNotSerialized;
  }
  return Framing::kFramed;
}

const std::string& ReportAcceptedFrame() {
  static const std::string frame = [] {
    s2s::SetStateResponse response;
    response.set_res(kReportAccepted);
    return FramedOrEmpty(s2s::kSetStateResponse, response);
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
  size_t body_bytes = 0;
  return FrameMessage(s2s::kGetStateResponse, response, frame, &body_bytes) == Framing::kFramed;
}

size_t FoundFrameBytesExpected(size_t name_bytes, const ServerInfo& info) {
  // The frame with empty texts and the port 0, whose one digit the port's
  // own replace; the body's length takes a second byte past 127.
  static const size_t fixed_bytes = [] {
    ServerInfo empty{};
    CopyCut(empty.state, sizeof(empty.state), kReadyState);
    std::string frame;
    BuildFoundFrame(std::string(), empty, &frame);
    return frame.size() - 1;
  }();
  // Counts the port's characters, a minus sign included: 8080 is divided three times and gives 4,
  // -15 starts at 2 and gives 3. Widening to int64_t before negating keeps the lowest value from
  // overflowing.
  size_t port_digits = info.port < 0 ? 2 : 1;
  for (int64_t rest = info.port < 0 ? -int64_t{info.port} : info.port; rest >= 10; rest /= 10)
    ++port_digits;
  const size_t expected =
      fixed_bytes + name_bytes + FieldText(info.addr, sizeof(info.addr)).size() + port_digits;
  return expected + (expected - s2s::kFrameHeaderBytes > 128 ? 1 : 0);
}
