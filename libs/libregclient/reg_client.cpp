/*
 * Sends protobuf requests as length-prefixed frames over one blocking socket and reads the
 * matching replies. SetState and GetState run their Here counterparts inside the failover loop;
 * those go through Exchange, which connects if needed, sends, receives and checks the message id.
 * SendBytes, SendFrame and ReceiveFrame offer the steps singly, with failover while connecting but
 * not after. A failure leaves its reason in error_ and the socket closed, so that a later call
 * cannot read the remains of an earlier reply.
 */
#include "reg_client.h"

#include "failover.h"
#include "s2s_frame.h"
#include "s2s.pb.h"

namespace regclient {

namespace {

using Clock = std::chrono::steady_clock;

// endpoint() returns a reference, so an empty list needs an object that outlives the call.
const Endpoint kNoEndpoint{};

}  // namespace

CRegClient::CRegClient(std::string host, int port, std::chrono::milliseconds timeout)
    : endpoints_{Endpoint{std::move(host), port}}, timeout_(timeout) {}

CRegClient::CRegClient(std::vector<Endpoint> endpoints, std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), timeout_(timeout) {}

const Endpoint& CRegClient::endpoint() const {
  return endpoints_.empty() ? kNoEndpoint : endpoints_[current_];
}

bool CRegClient::WithFailover(const std::function<bool()>& call) {
  return CallWithFailover(
      endpoints_, &current_,
      [&] {
        if (call()) return true;
        socket_.Close();  // the next try, here or on another endpoint, starts afresh
        return false;
      },
      &error_);
}

// Reads current_ afresh on each call, which is how a pass of the failover loop reaches the next
// endpoint without being told which.
bool CRegClient::ConnectHere() {
  error_ = ClientError{};
  return socket_.Connect(endpoint().host, endpoint().port, timeout_, &error_);
}

bool CRegClient::Connect() {
  return WithFailover([this] { return ConnectHere(); });
}

void CRegClient::Disconnect() { socket_.Close(); }

// Callers quote socket_.peer() in the text, which is built before the socket is closed here.
bool CRegClient::Fail(ErrorKind kind, const std::string& text) {
  error_ = ClientError{kind, text};
  socket_.Close();
  return false;
}

// Tries the current endpoint alone: under Exchange the failover loop is already running, and a
// second one inside it would move current_ as well.
bool CRegClient::SendHere(const std::string& bytes) {
  if (!socket_.connected() && !ConnectHere()) return false;
  if (!socket_.SendAll(bytes, Clock::now() + timeout_, &error_)) {
    socket_.Close();
    return false;
  }
  return true;
}

bool CRegClient::SendBytes(const std::string& bytes) {
  if (!socket_.connected() && !Connect()) return false;
  return SendHere(bytes);
}

bool CRegClient::SendFrame(uint32_t msg_id, const std::string& body) {
  return SendBytes(s2s::EncodeFrame(msg_id, body));
}

bool CRegClient::ReceiveFrame(uint32_t* msg_id, std::string* body) {
  if (!socket_.connected()) return Fail(ErrorKind::kNetwork, "not connected");
  const Clock::time_point deadline = Clock::now() + timeout_;
  std::string header;
  if (!socket_.ReceiveExactly(s2s::kFrameHeaderBytes, deadline, &header, &error_)) {
    socket_.Close();
    return false;
  }
  const s2s::FrameHeader fields = s2s::DecodeFrameHeader(header.data());
  // A length below the header's size would break the subtraction that follows; one equal to it
  // passes and means an empty body. The upper bound limits what a reply can make the client read.
  if (fields.length < s2s::kFrameHeaderBytes || fields.length > s2s::kMaxSentFrameBytes)
    return Fail(ErrorKind::kMalformedReply, "malformed reply from " + socket_.peer() +
                                                ": length field " + std::to_string(fields.length));
  if (!socket_.ReceiveExactly(fields.length - s2s::kFrameHeaderBytes, deadline, body, &error_)) {
    socket_.Close();
    return false;
  }
  *msg_id = fields.msg_id;
  return true;
}

bool CRegClient::Exchange(uint32_t request_id, const std::string& request, uint32_t reply_id,
                          std::string* reply_body) {
  uint32_t msg_id = 0;
  if (!SendHere(s2s::EncodeFrame(request_id, request)) || !ReceiveFrame(&msg_id, reply_body))
    return false;
  // After a reply of the wrong kind, requests and replies can no longer be paired on this
  // connection, so it is closed. As a malformed reply it also stops the failover loop.
  if (msg_id != reply_id)
    return Fail(ErrorKind::kMalformedReply, "malformed reply from " + socket_.peer() +
                                                ": message id " + std::to_string(msg_id) +
                                                ", expected " + std::to_string(reply_id));
  return true;
}

bool CRegClient::SetState(const std::string& report_json, uint32_t* res) {
  // A time-out while waiting for the reply also moves on, so one report may reach more than one
  // instance.
  return WithFailover([&] { return SetStateHere(report_json, res); });
}

bool CRegClient::SetStateHere(const std::string& report_json, uint32_t* res) {
  s2s::SetStateRequest request;
  request.set_val(report_json);
  std::string body;
  if (!Exchange(s2s::kSetStateRequest, request.SerializeAsString(), s2s::kSetStateResponse, &body))
    return false;
  s2s::SetStateResponse response;
  if (!response.ParseFromString(body))
    return Fail(ErrorKind::kMalformedReply,
                "malformed reply from " + socket_.peer() + ": not a SetStateResponse");
  *res = response.res();
  return true;
}

bool CRegClient::GetState(const std::string& name, std::string* answer_json, LookupAnswer* answer) {
  return WithFailover([&] { return GetStateHere(name, answer_json, answer); });
}

bool CRegClient::GetStateHere(const std::string& name, std::string* answer_json,
                              LookupAnswer* answer) {
  s2s::GetStateRequest request;
  request.set_name(name);
  std::string body;
  if (!Exchange(s2s::kGetStateRequest, request.SerializeAsString(), s2s::kGetStateResponse, &body))
    return false;
  s2s::GetStateResponse response;
  if (!response.ParseFromString(body))
    return Fail(ErrorKind::kMalformedReply,
                "malformed reply from " + socket_.peer() + ": not a GetStateResponse");
  // Filled locally first: *answer_json and *answer change only once the whole reply has been
  // accepted.
  LookupAnswer members;
  if (!ReadLookupAnswer(response.val(), &members))
    return Fail(ErrorKind::kMalformedReply,
                "malformed reply from " + socket_.peer() + ": not a lookup answer");
  *answer_json = response.val();
  if (answer != nullptr) *answer = members;
  return true;
}

}  // namespace regclient
