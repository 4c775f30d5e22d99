// CRegister's way in for messages: dispatch of every complete incoming frame
// by its id to the registry handlers.
#include "log/log.h"
#include "register.h"
#include "s2s_frame.h"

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
