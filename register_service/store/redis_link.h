// An asynchronous, pipelined Redis client on the service's own event loop.
//
// CRedisLink keeps two connections to one Redis server: one for commands
// (many in flight, their replies matched to callbacks in the order sent) and
// one subscribed to a single channel, whose messages go to the listener as
// they come. In sentinel mode it asks the sentinels in turn where the master
// is, checks the answer with ROLE, and follows a failover. A loss (a closed
// connection, a protocol error, a reply overdue, a READONLY error from a
// demoted master, a master switch announced by a sentinel) fails every
// outstanding command once, tells the listener once, and reconnects with a
// growing, jittered delay until the link is up again.
//
// At a loss the link is down first (Command refuses), then every waiting
// callback gets "link lost", oldest first, then OnLinkDown. The listener is
// told once per outage: at the loss of an up link, or at the first failed
// attempt when the link has never been up; not at each failed retry.
// Messages are delivered only while up: the listener starts from what Redis
// holds at OnLinkUp, which includes the changes of any message missed.
// The link logs nothing on its normal path (a master switch announced by a
// sentinel at INFO); reasons name servers, never the password.
//
// Nothing here blocks or waits on the loop: a slow or stalled Redis delays
// only its own replies. Everything runs on the loop thread of `net`, and every
// callback (reply callbacks and the listener) is called from inside its
// Dispatch. The owner keeps `net` and `listener` alive for the link's life.
// A callback may call Command (or up(), outstanding()) again but must not
// destroy the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis_endpoint.h"
#include "redis_reply.h"

class INetWork;

// A host is best an address: the engine resolves a name with the system's
// resolver inside ConnectServer, which may block the loop for a lookup.
struct RedisLinkOptions {
  std::vector<RedisEndpoint> servers;  // the Redis server, or the sentinels when master_name is set
  std::string master_name;             // empty: servers[0] is the Redis server itself
  std::string password;                // AUTH when not empty; never logged
  int db = 0;                          // SELECT when not 0
};

class IRedisLinkListener {
 public:
  virtual ~IRedisLinkListener() = default;
  virtual void OnLinkUp() = 0;                             // both connections ready, subscribed
  virtual void OnLinkDown(const std::string& reason) = 0;  // once per outage; reconnecting
  virtual void OnMessage(std::string_view payload) = 0;    // a message on the channel
};

using RedisReplyCallback = std::function<void(const RedisReply& reply)>;

// One command of a batch for CRedisLink::Commands.
struct RedisCommand {
  std::vector<std::string> argv;
  RedisReplyCallback done;
};

class CRedisLink {
 public:
  using ReplyCallback = RedisReplyCallback;

  // The bounds of what is in flight on the command connection: Command
  // refuses a command that would pass either. Bytes count the formatted
  // commands sent and not yet answered, which also bounds what waits to be
  // written.
  static constexpr size_t kMaxOutstandingCommands = 1000000;
  static constexpr size_t kMaxOutstandingBytes = size_t{64} << 20;
  // No reply for this long while commands are outstanding (or a connection
  // not ready this long after it began) is a loss.
  static constexpr int kReplyTimeoutMs = 5000;
  // A connection with nothing asked of it this long is asked PING (its reply
  // dropped, not counted in outstanding()), so that a server gone silent
  // shows within kKeepAliveMs + kReplyTimeoutMs even on an idle link.
  static constexpr int kKeepAliveMs = 1000;
  // The delay before a reconnection: the first, doubling per failed attempt
  // up to the last; each delay drawn from its upper half at random, so that
  // many services do not come back in step.
  static constexpr int kFirstRetryMs = 100;
  static constexpr int kLastRetryMs = 5000;
  // A reply larger than this on the wire, or of more values, is a protocol
  // error (a loss), not an allocation that could take the service down.
  static constexpr size_t kMaxReplyBytes = size_t{64} << 20;
  static constexpr size_t kMaxReplyValues = 1000000;

  CRedisLink(INetWork* net, RedisLinkOptions options, std::string channel,
             IRedisLinkListener* listener);
  ~CRedisLink();  // closes its connections, calls no callback
  CRedisLink(const CRedisLink&) = delete;
  CRedisLink& operator=(const CRedisLink&) = delete;

  void Start();  // begins connecting; returns at once; once (later calls do nothing)
  bool up() const;
  // Queues one command (binary-safe argv); `done` is called once, in order, on the loop thread,
  // with the reply, or with kind kError "link lost" when the link is lost first. False (nothing
  // queued, `done` not called) when the link is not up or over its bounds.
  bool Command(const std::vector<std::string>& argv, ReplyCallback done);
  // Queues several commands in one write, all or none, as Command does for
  // one: each `done` is called once, in order. A MULTI ... EXEC sent this way
  // reaches Redis in one piece.
  bool Commands(std::vector<RedisCommand> commands);
  size_t outstanding() const;  // commands sent, not yet answered
  // Where it is connected now ("127.0.0.1:6379"), empty when down: for the log and health.
  std::string current_server() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
