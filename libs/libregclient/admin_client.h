// CAdminClient: the calls of the service's admin HTTP interface, each one
// request on a connection of its own (CHttpClient), with the operator's
// token when there is one.
//
// The calls return the response whatever its status: 200 with the answer,
// 401 when the token is missing or wrong, 404 when a server is not known.
// The bodies are the interface's JSON (or, for Metrics, its text) as sent.
//
// Given the admin endpoints of several instances, it moves on as
// CRegClient does (reg_client.h): a call that fails on the connection is
// made again on each endpoint not yet tried in it, and the client stays on
// the one that answered. Any answer, whatever its status, is an answer. A
// deletion made again elsewhere may find the record already gone (404)
// when the first instance deleted it and its reply was lost.
//
// Owned by its user; one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "client_error.h"
#include "endpoint_list.h"
#include "http_client.h"

namespace regclient {

constexpr const char* kDefaultAdminHost = "127.0.0.1";
constexpr int kDefaultAdminPort = 7501;
// The longest percent-encoded name sent in a path: well inside the
// service's bound on a request's header, whatever else the request says.
constexpr std::size_t kMaxNameInPathBytes = 4096;

class CAdminClient {
 public:
  // An empty token sends no Authorization header.
  CAdminClient(std::string host, int port, std::string token,
               std::chrono::milliseconds connect_timeout = kDefaultHttpConnectTimeout,
               std::chrono::milliseconds reply_timeout = kDefaultHttpReplyTimeout);
  // The endpoints in the order they are tried, starting with the first. An
  // empty list makes every call fail with kBadAddress.
  CAdminClient(const std::vector<Endpoint>& endpoints, std::string token,
               std::chrono::milliseconds connect_timeout = kDefaultHttpConnectTimeout,
               std::chrono::milliseconds reply_timeout = kDefaultHttpReplyTimeout);

  // GET /v1/servers: every record, or those whose name starts with a
  // `prefix` that is not empty.
  bool ListServers(const std::string& prefix, HttpResponse* response);
  // DELETE /v1/servers/NAME: the removed record. A name too long for a
  // request line (its encoding past kMaxNameInPathBytes) goes as the body
  // of POST /v1/servers/delete instead, with the same answers.
  bool DeleteServer(const std::string& name, HttpResponse* response);
  // GET /v1/servers/NAME (or POST /v1/servers/get, as above): the record.
  bool GetServer(const std::string& name, HttpResponse* response);
  // GET /metrics: the service's counters as Prometheus text.
  bool Metrics(HttpResponse* response);

  // Why the last failed call failed; after a failure on several endpoints,
  // each one tried with its failure (see CRegClient::error).
  const ClientError& error() const { return error_; }
  // The endpoint the client uses now (the next call's first try).
  const Endpoint& endpoint() const;

 private:
  bool Call(const char* method, std::string target, HttpResponse* response,
            std::string body = std::string());
  // `method` on the record `name`, in the path or by its body form.
  bool CallOnRecord(const char* method, const char* form, const std::string& name,
                    HttpResponse* response);

  std::vector<Endpoint> endpoints_;
  std::vector<CHttpClient> http_;  // one for each endpoint, in the same order
  std::size_t current_ = 0;        // index into both
  std::string token_;
  ClientError error_;
};

}  // namespace regclient
