// CRegClient: a blocking client of the registration service, for other
// servers of the cluster and for tools.
//
// One TCP connection, opened on first use and kept for later calls; each
// call writes one request frame and waits for its reply frame, both within
// the time-out. After any failure the connection is dropped (the stream may
// be out of step) and the next call connects afresh. The service answers on
// the connection a request came on, so requests on one client are answered
// in order.
//
// Given several endpoints (instances of one cluster, which all answer every
// call), the client uses one at a time. When Connect, SetState or GetState
// fails on the connection (refused, timed out, closed, unresolved) it moves
// to the next endpoint and makes the call there, once on each endpoint
// still untried in this call, and then stays on the one that answered: a
// report or a lookup is idempotent, so repeating one elsewhere is safe. A
// malformed reply does not move it (the instance answered; another would
// be asked the same). Each try has the whole time-out, so a call can take
// as many time-outs as there are endpoints. With one endpoint the client
// behaves as it always has.
//
// Owned by its user; one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocking_socket.h"
#include "client_error.h"
#include "endpoint_list.h"
#include "state_json.h"

namespace regclient {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 7500;
constexpr std::chrono::milliseconds kDefaultTimeout{5000};

class CRegClient {
 public:
  CRegClient(std::string host = kDefaultHost, int port = kDefaultPort,
             std::chrono::milliseconds timeout = kDefaultTimeout);
  // The endpoints in the order they are tried, starting with the first. An
  // empty list makes every call fail with kBadAddress.
  explicit CRegClient(std::vector<Endpoint> endpoints,
                      std::chrono::milliseconds timeout = kDefaultTimeout);

  // Opens the connection now (calls do it on demand). False: see error().
  bool Connect();
  void Disconnect();

  // Reports a state (the JSON text of SetStateRequest.val); *res gets the
  // service's result, always 1 from the service. False: see error().
  bool SetState(const std::string& report_json, uint32_t* res);
  // Looks `name` up; *answer_json gets the answer text exactly as sent and
  // *answer, when given, its members. An answer that is not a lookup answer
  // is a malformed reply. False: see error().
  bool GetState(const std::string& name, std::string* answer_json, LookupAnswer* answer = nullptr);

  // The pieces the calls above are made of, for peers and tests that speak
  // the protocol more freely: any frame, any bytes, the next reply frame.
  // Sending connects (moving on as Connect does) when there is no
  // connection; a failure after that does not move to another endpoint.
  bool SendFrame(uint32_t msg_id, const std::string& body);
  bool SendBytes(const std::string& bytes);
  bool ReceiveFrame(uint32_t* msg_id, std::string* body);

  // Why the last failed call failed. When a call failed on several
  // endpoints, the text names each endpoint tried with its failure and the
  // kind is that of the last one.
  const ClientError& error() const { return error_; }
  // The endpoint the client uses now (the next call's first try).
  const Endpoint& endpoint() const;

 private:
  bool ConnectHere();
  bool SendHere(const std::string& bytes);
  // Runs `call` on the current endpoint and, while it fails on the
  // connection, on each other endpoint in turn; see the class comment.
  bool WithFailover(const std::function<bool()>& call);
  bool SetStateHere(const std::string& report_json, uint32_t* res);
  bool GetStateHere(const std::string& name, std::string* answer_json, LookupAnswer* answer);
  // Sends `request` and returns the body of a reply frame with `reply_id`.
  bool Exchange(uint32_t request_id, const std::string& request, uint32_t reply_id,
                std::string* reply_body);
  bool Fail(ErrorKind kind, const std::string& text);

  std::vector<Endpoint> endpoints_;
  std::size_t current_ = 0;  // index into endpoints_
  std::chrono::milliseconds timeout_;
  CBlockingSocket socket_;
  ClientError error_;
};

}  // namespace regclient
