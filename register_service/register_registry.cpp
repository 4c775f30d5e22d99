// CRegister's registry handlers: state reports in, lookups answered.
#include <cstring>

#include "log/log.h"
#include "register.h"
#include "s2s.pb.h"
#include "state_report.h"

namespace {

constexpr uint32_t kReportAccepted = 1;
constexpr const char* kReadyState = "OPEN";

}  // namespace

void CRegister::SetServerInfo(int32_t conn_id, const char* body, int32_t length) {
  s2s::SetStateRequest request;
  if (!request.ParseFromArray(body, length)) {
    LOG_ERROR("CRegister::SetServerInfo", "ParseFromArray msg failed");
    return;
  }

  // A report that is not a JSON object is ignored; the peer is told the
  // same as for any other report, since the reply never depended on content.
  std::string name;
  ServerInfo info{};
  if (ReadStateReport(request.val(), &name, &info)) servers[name] = info;

  s2s::SetStateResponse response;
  response.set_res(kReportAccepted);
  if (!SendMsgToServer(conn_id, s2s::SetState_Response, response))
    LOG_ERROR("CRegister::SetServerInfo", "send msg to server error");
}

void CRegister::GetServerInfo(int32_t conn_id, const char* body, int32_t length) {
  s2s::GetStateRequest request;
  if (!request.ParseFromArray(body, length)) {
    LOG_ERROR("CRegister::GetServerInfo", "ParseFromArray msg failed");
    return;
  }

  const auto found = servers.find(request.name());
  s2s::GetStateResponse response;
  if (found == servers.end())
    response.set_val(WriteAnswerNotFound());
  else if (std::strcmp(found->second.state, kReadyState) != 0)
    response.set_val(WriteAnswerNotReady());
  else
    response.set_val(WriteAnswerFound(request.name(), found->second));

  if (!SendMsgToServer(conn_id, s2s::GetState_Response, response))
    LOG_ERROR("CRegister::GetServerInfo", "send msg to server error");
}
