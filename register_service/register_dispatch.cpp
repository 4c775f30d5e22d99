// CRegister's way in and out for messages: dispatch of every complete
// incoming frame by its id, and framing of every reply.
#include <google/protobuf/message.h>

#include "frame_header.h"
#include "log/log.h"
#include "register.h"
#include "s2s.pb.h"

bool CRegister::ProcessMsg(int32_t conn_id, uint32_t msg_id, const char* body, int32_t length) {
  switch (msg_id) {
    case s2s::SetState_Request:
      SetServerInfo(conn_id, body, length);
      break;
    case s2s::GetState_Request:
      GetServerInfo(conn_id, body, length);
      break;
    default:
      if (MayLogPeerError(conn_id))
        LOG_ERROR("CRegister::ProcessMsg", "can not find cmd:%d", static_cast<int32_t>(msg_id));
      break;
  }
  return true;
}

bool CRegister::SendMsgToServer(int32_t conn_id, uint32_t msg_id,
                                const google::protobuf::Message& msg) {
  if (network == nullptr) {
    LOG_ERROR("CRegister::SendMsgToServer", "no engine, conn_id:%d", conn_id);
    return false;
  }
  // ByteSizeLong also caches the sizes the serializer reuses.
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(kSendBufferBytes)) {
    LOG_ERROR("CRegister::SendMsgToServer", "message too long, len:%zu", size);
    return false;
  }
  if (!msg.SerializePartialToArray(send_buf, kSendBufferBytes)) {
    LOG_ERROR("CRegister::SendMsgToServer", "SerializePartialToArray failed");
    return false;
  }
  unsigned char length_field[kLengthFieldBytes];
  unsigned char id_field[kLengthFieldBytes];
  WriteLittleEndian32(static_cast<uint32_t>(size) + kFrameHeaderBytes, length_field);
  WriteLittleEndian32(msg_id, id_field);
  // SendData copies all three parts before it returns, which is what lets
  // the one send buffer serve every reply.
  return network->SendData(conn_id, length_field, sizeof(length_field), id_field,
                           sizeof(id_field), send_buf, size);
}

bool CRegister::SendFrameToServer(int32_t conn_id, const std::string& frame) {
  if (network == nullptr) {
    LOG_ERROR("CRegister::SendMsgToServer", "no engine, conn_id:%d", conn_id);
    return false;
  }
  const char* bytes = frame.data();
  return network->SendData(conn_id, bytes, kLengthFieldBytes, bytes + kLengthFieldBytes,
                           kLengthFieldBytes, bytes + kFrameHeaderBytes,
                           frame.size() - kFrameHeaderBytes);
}
