// Finds the master of a named group through its sentinels, and stays
// subscribed to the sentinel that answered to hear when the master switches.
//
// Find asks the sentinels in turn (from the last that answered), one
// connection at a time: `SENTINEL get-master-addr-by-name NAME`, then
// SUBSCRIBE +switch-master on the same connection. No AUTH: sentinels are
// asked without the data password. Owned by the link, on the loop thread;
// a handler may Close or Find again but must not destroy the watch.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "redis_connection.h"
#include "redis_endpoint.h"

class INetWork;

class CSentinelWatch {
 public:
  struct Handlers {
    std::function<void(const RedisEndpoint&)> found;     // a sentinel named the master
    std::function<void(const std::string&)> failed;      // no sentinel did, this round
    std::function<void(const RedisEndpoint&)> switched;  // the master moved there
    std::function<void()> lost;                          // the watch ended after found
  };

  CSentinelWatch(INetWork* net, std::vector<RedisEndpoint> sentinels, std::string master_name);

  // Starts a round (closing any connection open). Its outcome, found or
  // failed, comes from a later Dispatch or from within this call.
  void Find(Handlers handlers);
  // Ends it, no handler called.
  void Close();
  bool open() const { return connection_.open(); }
  // A sentinel that has not answered (or connected) within `limit` counts
  // as failed: the round goes on with the next.
  void CheckOverdue(CRedisConnection::Clock::time_point now,
                    CRedisConnection::Clock::duration limit);

 private:
  void AskNext();
  void Answered(const RedisReply& reply);
  void Failed(const std::string& reason);
  void Pushed(const RedisReply& reply);

  std::vector<RedisEndpoint> sentinels_;
  std::string master_name_;
  CRedisConnection connection_;
  Handlers handlers_;
  size_t next_ = 0;        // the sentinel asked first in a round
  size_t tried_ = 0;       // asked so far in this round
  bool answered_ = false;  // this connection named the master
  std::string last_failure_;
};
