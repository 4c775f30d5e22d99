// One connection to a Redis server (or sentinel) over the network library:
// commands written as they are sent, their callbacks kept in order, each
// reply given to the oldest. A reply that no command waits for, or that the
// owner's `is_push` names one (a message on a subscribed connection, which
// may come between a command and its reply), goes to the push handler.
//
// It reports its end once, through the lost handler, and never reconnects:
// the link above decides. Close ends it without any callback and hands back
// the callbacks still waiting, for the owner to fail. Owned by the link, on
// the loop thread; a handler or callback may Close (or reopen) the
// connection it was called for, but must not destroy it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "redis_reply.h"
#include "redis_reply_reader.h"

class INetWork;

class CRedisConnection {
 public:
  using ReplyCallback = std::function<void(const RedisReply& reply)>;
  using Clock = std::chrono::steady_clock;
  struct Handlers {
    std::function<void()> opened;                    // connected; nothing sent yet
    std::function<void(const std::string&)> lost;    // refused, closed or garbled
    std::function<void(const RedisReply&)> push;     // a reply no command waits for
    std::function<bool(const RedisReply&)> is_push;  // none: only unasked replies
  };

  CRedisConnection(INetWork* net, size_t max_reply_bytes, size_t max_reply_values);
  ~CRedisConnection();  // Close
  CRedisConnection(const CRedisConnection&) = delete;
  CRedisConnection& operator=(const CRedisConnection&) = delete;

  // Begins connecting (closing what was open, without callbacks). False when
  // the engine refuses at once; no handler is called then.
  bool Open(const std::string& host, int32_t port, Handlers handlers);
  // Ends the connection at once, unsent bytes dropped, no handler called;
  // returns the callbacks still waiting, oldest first.
  std::deque<ReplyCallback> Close();

  // One command waiting for its reply: its callback (none: the reply is
  // dropped) and its size on the wire.
  struct Pending {
    ReplyCallback done;
    size_t bytes = 0;
    bool own = false;  // the owner's own (a keep-alive), not its caller's
  };
  // Writes one formatted command and keeps its callback. False (nothing kept)
  // when not connected or the engine refuses the bytes.
  bool Send(const std::string& bytes, ReplyCallback done);
  // Writes several formatted commands in one piece, one entry of `pending`
  // for each, in order.
  bool SendMany(const std::string& bytes, std::vector<Pending> pending);

  bool open() const { return conn_id_ > 0; }
  bool connected() const { return connected_; }
  size_t waiting() const { return waiting_.size(); }
  size_t waiting_own() const { return waiting_own_; }
  // When the last reply came (or the connection began), for a keep-alive.
  Clock::time_point quiet_since() const { return since_; }
  size_t waiting_bytes() const { return waiting_bytes_; }
  // True when it has been connecting, or waiting for a reply, longer than
  // `limit` by `now`.
  bool Overdue(Clock::time_point now, Clock::duration limit) const;
  std::string address() const { return host_ + ":" + std::to_string(port_); }

 private:
  static bool OnConnect(void* owner, int conn_id, int success, const char* addr, int32_t port);
  static bool OnClose(void* owner, int conn_id, const char* addr, int32_t port);
  static bool OnRead(void* owner, int conn_id, const char* data, uint64_t count);
  void Read(const char* data, size_t count);
  void Lose(const std::string& reason);

  INetWork* net_;
  size_t max_reply_bytes_;
  size_t max_reply_values_;
  int conn_id_ = 0;
  bool connected_ = false;
  // Bumped whenever the connection ends or begins again, so that a loop
  // delivering replies notices that a callback closed it.
  uint64_t generation_ = 0;
  std::string host_;
  int32_t port_ = 0;
  Handlers handlers_;
  std::unique_ptr<CRedisReplyReader> reader_;  // new for each connection
  std::deque<Pending> waiting_;
  size_t waiting_bytes_ = 0;
  size_t waiting_own_ = 0;
  Clock::time_point since_;  // when it began connecting, or the last reply came
};
