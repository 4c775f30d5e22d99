#include "redis_connection.h"

#include <utility>

#include "network/i_network.h"

CRedisConnection::CRedisConnection(INetWork* net, size_t max_reply_bytes, size_t max_reply_values)
    : net_(net), max_reply_bytes_(max_reply_bytes), max_reply_values_(max_reply_values) {}

CRedisConnection::~CRedisConnection() { Close(); }

bool CRedisConnection::Open(const std::string& host, int32_t port, Handlers handlers) {
  Close();
  const int id = net_->ConnectServer(host.c_str(), port, &CRedisConnection::OnConnect,
                                     &CRedisConnection::OnClose, &CRedisConnection::OnRead, this);
  if (id <= 0) return false;
  conn_id_ = id;
  host_ = host;
  port_ = port;
  handlers_ = std::move(handlers);
  reader_ = std::make_unique<CRedisReplyReader>(max_reply_bytes_, max_reply_values_);
  since_ = Clock::now();
  return true;
}

std::deque<CRedisConnection::ReplyCallback> CRedisConnection::Close() {
  generation_ += 1;
  // The engine reuses a released id for its next connection: forget it now.
  if (conn_id_ > 0) net_->Close(conn_id_);
  conn_id_ = 0;
  connected_ = false;
  reader_.reset();
  std::deque<ReplyCallback> callbacks;
  for (Pending& entry : waiting_) callbacks.push_back(std::move(entry.done));
  waiting_.clear();
  waiting_bytes_ = 0;
  waiting_own_ = 0;
  return callbacks;
}

bool CRedisConnection::Send(const std::string& bytes, ReplyCallback done) {
  std::vector<Pending> pending;
  pending.push_back(Pending{std::move(done), bytes.size()});
  return SendMany(bytes, std::move(pending));
}

bool CRedisConnection::SendMany(const std::string& bytes, std::vector<Pending> pending) {
  if (!connected_ || bytes.empty() || pending.empty()) return false;
  if (!net_->SendData(conn_id_, bytes.data(), bytes.size())) return false;
  // In the system's hands before the caller goes on: a change the service
  // acknowledges right after writing it reaches Redis even if the process
  // dies before its loop would have written it.
  net_->WriteNow(conn_id_);
  // The wait for a reply starts when the first command of a quiet spell goes
  // out; later ones queue behind it.
  if (waiting_.empty()) since_ = Clock::now();
  for (Pending& entry : pending) {
    waiting_bytes_ += entry.bytes;
    if (entry.own) waiting_own_ += 1;
    waiting_.push_back(std::move(entry));
  }
  return true;
}

bool CRedisConnection::Overdue(Clock::time_point now, Clock::duration limit) const {
  if (conn_id_ <= 0) return false;
  if (connected_ && waiting_.empty()) return false;
  return now - since_ > limit;
}

bool CRedisConnection::OnConnect(void* owner, int conn_id, int success, const char* /*addr*/,
                                 int32_t /*port*/) {
  auto* self = static_cast<CRedisConnection*>(owner);
  if (conn_id != self->conn_id_) return true;
  if (success == 0) {
    // The engine has released the id already.
    self->conn_id_ = 0;
    self->Lose("cannot connect to " + self->address());
    return true;
  }
  self->connected_ = true;
  self->since_ = Clock::now();
  auto opened = self->handlers_.opened;
  if (opened) opened();
  return true;
}

bool CRedisConnection::OnClose(void* owner, int conn_id, const char* /*addr*/, int32_t /*port*/) {
  auto* self = static_cast<CRedisConnection*>(owner);
  if (conn_id != self->conn_id_) return true;
  self->conn_id_ = 0;
  self->Lose("connection to " + self->address() + " closed");
  return true;
}

bool CRedisConnection::OnRead(void* owner, int conn_id, const char* data, uint64_t count) {
  auto* self = static_cast<CRedisConnection*>(owner);
  if (conn_id != self->conn_id_ || self->reader_ == nullptr) return true;
  self->Read(data, static_cast<size_t>(count));
  return true;
}

void CRedisConnection::Read(const char* data, size_t count) {
  if (!reader_->Feed(data, count)) {
    Lose("protocol error from " + address() + ": " + reader_->error());
    return;
  }
  const uint64_t generation = generation_;
  RedisReply reply;
  for (;;) {
    const CRedisReplyReader::Next next = reader_->Take(&reply);
    if (next == CRedisReplyReader::Next::kNeedMore) return;
    if (next == CRedisReplyReader::Next::kError) {
      Lose("protocol error from " + address() + ": " + reader_->error());
      return;
    }
    since_ = Clock::now();
    if (!waiting_.empty() && !(handlers_.is_push && handlers_.is_push(reply))) {
      Pending entry = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= entry.bytes;
      if (entry.own) waiting_own_ -= 1;
      if (entry.done) entry.done(reply);
    } else {
      auto push = handlers_.push;
      if (push) push(reply);
    }
    // A callback may have closed this connection, or opened it anew.
    if (generation != generation_) return;
  }
}

// The owner hears of the end once; the callbacks still waiting stay for it
// to take with Close, so that it can fail them after tidying its own state.
void CRedisConnection::Lose(const std::string& reason) {
  if (conn_id_ > 0) net_->Close(conn_id_);
  conn_id_ = 0;
  connected_ = false;
  generation_ += 1;
  auto lost = handlers_.lost;
  if (lost) lost(reason);
}
