// CAdminClient: the calls of the service's admin HTTP interface, each one
// request on a connection of its own (CHttpClient), with the operator's
// token when there is one.
//
// The calls return the response whatever its status: 200 with the answer,
// 401 when the token is missing or wrong, 404 when a server is not known.
// The bodies are the interface's JSON (or, for Metrics, its text) as sent.
//
// Owned by its user; one thread at a time.
#pragma once

#include <chrono>
#include <string>

#include "client_error.h"
#include "http_client.h"

namespace regclient {

constexpr const char* kDefaultAdminHost = "127.0.0.1";
constexpr int kDefaultAdminPort = 7501;

class CAdminClient {
 public:
  // An empty token sends no Authorization header.
  CAdminClient(std::string host, int port, std::string token,
               std::chrono::milliseconds connect_timeout = kDefaultHttpConnectTimeout,
               std::chrono::milliseconds reply_timeout = kDefaultHttpReplyTimeout);

  // GET /v1/servers: every record, or those whose name starts with a
  // `prefix` that is not empty.
  bool ListServers(const std::string& prefix, HttpResponse* response);
  // DELETE /v1/servers/NAME: the removed record.
  bool DeleteServer(const std::string& name, HttpResponse* response);
  // GET /metrics: the service's counters as Prometheus text.
  bool Metrics(HttpResponse* response);

  // Why the last failed call failed.
  const ClientError& error() const { return http_.error(); }

 private:
  bool Call(const char* method, std::string target, HttpResponse* response);

  CHttpClient http_;
  std::string token_;
};

}  // namespace regclient
