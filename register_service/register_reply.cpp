// CRegister's way out: every reply leaves as one whole frame (reply_frames.h)
// in one SendData, so no other send can come between its parts.
#include <google/protobuf/message.h>

#include "log/log.h"
#include "register.h"
#include "reply_frames.h"

bool CRegister::SendMsgToServer(int32_t conn_id, uint32_t msg_id,
                                const google::protobuf::Message& msg) {
  size_t body_bytes = 0;
  switch (FrameMessage(msg_id, msg, &send_buf_, &body_bytes)) {
    case Framing::kTooLong:
      LOG_ERROR("CRegister::SendMsgToServer", "message too long, len:%zu", body_bytes);
      return false;
    case Framing::kNotSerialized:
      LOG_ERROR("CRegister::SendMsgToServer", "SerializePartialToArray failed");
      return false;
    case Framing::kFramed:
      break;
  }
  // A header without a body carries no message a peer could parse.
  if (body_bytes == 0) {
    LOG_DEBUG("CRegister::SendMsgToServer", "empty message not sent, conn_id:%d", conn_id);
    return false;
  }
  return SendFrameToServer(conn_id, send_buf_);
}

bool CRegister::SendFrameToServer(int32_t conn_id, std::string_view frame) {
  if (network_ == nullptr) {
    LOG_ERROR("CRegister::SendMsgToServer", "no engine, conn_id:%d", conn_id);
    return false;
  }
  // The engine copies the bytes before it returns, which is what lets one
  // send buffer serve every reply.
  return network_->SendData(conn_id, frame.data(), frame.size());
}
