#include "admin_client.h"

#include <utility>

#include "failover.h"

namespace regclient {

namespace {

const Endpoint kNoEndpoint{};

}  // namespace

CAdminClient::CAdminClient(std::string host, int port, std::string token,
                           std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds reply_timeout)
    : CAdminClient(std::vector<Endpoint>{Endpoint{std::move(host), port}}, std::move(token),
                   connect_timeout, reply_timeout) {}

CAdminClient::CAdminClient(const std::vector<Endpoint>& endpoints, std::string token,
                           std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds reply_timeout)
    : endpoints_(endpoints), token_(std::move(token)) {
  http_.reserve(endpoints_.size());
  for (const Endpoint& endpoint : endpoints_)
    http_.emplace_back(endpoint.host, endpoint.port, connect_timeout, reply_timeout);
}

const Endpoint& CAdminClient::endpoint() const {
  return endpoints_.empty() ? kNoEndpoint : endpoints_[current_];
}

bool CAdminClient::ListServers(const std::string& prefix, HttpResponse* response) {
  // An empty prefix leaves the query out altogether; "ab" gives /v1/servers?prefix=ab.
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
  return CallWithFailover(
      endpoints_, &current_,
      [&] {
        CHttpClient& http = http_[current_];
        const bool answered = http.Exchange(request, response);
        error_ = http.error();
        return answered;
      },
      &error_);
}

}  // namespace regclient
