#include "admin_client.h"

#include <utility>

namespace regclient {

CAdminClient::CAdminClient(std::string host, int port, std::string token,
                           std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds reply_timeout)
    : http_(std::move(host), port, connect_timeout, reply_timeout), token_(std::move(token)) {}

bool CAdminClient::ListServers(const std::string& prefix, HttpResponse* response) {
  return Call("GET", prefix.empty() ? "/v1/servers" : "/v1/servers?prefix=" + PercentEncode(prefix),
              response);
}

bool CAdminClient::DeleteServer(const std::string& name, HttpResponse* response) {
  return CallOnRecord("DELETE", "/v1/servers/delete", name, response);
}

bool CAdminClient::GetServer(const std::string& name, HttpResponse* response) {
  return CallOnRecord("GET", "/v1/servers/get", name, response);
}

bool CAdminClient::CallOnRecord(const char* method, const char* form, const std::string& name,
                                HttpResponse* response) {
  std::string encoded = PercentEncode(name);
  if (encoded.size() > kMaxNameInPathBytes) return Call("POST", form, response, name);
  return Call(method, "/v1/servers/" + encoded, response);
}

bool CAdminClient::Metrics(HttpResponse* response) { return Call("GET", "/metrics", response); }

bool CAdminClient::Call(const char* method, std::string target, HttpResponse* response,
                        std::string body) {
  HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  request.bearer_token = token_;
  request.body = std::move(body);
  return http_.Exchange(request, response);
}

}  // namespace regclient
