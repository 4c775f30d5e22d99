/*
 * Builds a method and a request target for each admin operation and hands them to one shared
 * routine, which adds the token and makes a single HTTP exchange. The outcome is passed back
 * unchanged; after a failure the reason stays in the HTTP client, where error() reads it.
 */
#include "admin_client.h"

#include <utility>

namespace regclient {

CAdminClient::CAdminClient(std::string host, int port, std::string token,
                           std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds reply_timeout)
    : http_(std::move(host), port, connect_timeout, reply_timeout), token_(std::move(token)) {}

bool CAdminClient::ListServers(const std::string& prefix, HttpResponse* response) {
  // An empty prefix leaves the query out altogether; "ab" gives /v1/servers?prefix=ab.
  return Call("GET", prefix.empty() ? "/v1/servers" : "/v1/servers?prefix=" + PercentEncode(prefix),
              response);
}

bool CAdminClient::DeleteServer(const std::string& name, HttpResponse* response) {
  return Call("DELETE", "/v1/servers/" + PercentEncode(name), response);
}

bool CAdminClient::Metrics(HttpResponse* response) { return Call("GET", "/metrics", response); }

bool CAdminClient::Call(const char* method, std::string target, HttpResponse* response) {
  HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  request.bearer_token = token_;
  return http_.Exchange(request, response);
}

}  // namespace regclient
