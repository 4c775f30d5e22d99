// Turns the bytes a Redis connection receives into whole replies, in order.
//
// The protocol is parsed by hiredis's reader, whose values are built here
// directly as RedisReply (no hiredis type leaves the .cpp). Bounded: a reply
// whose bytes on the wire pass max_reply_bytes before it is whole, or that
// holds more than max_reply_values values, is an error, as is any breach of
// the protocol; after an error the reader takes nothing more. One owner, one
// thread.
#pragma once

#include <cstddef>
#include <string>

#include "redis_reply.h"

struct redisReader;

class CRedisReplyReader {
 public:
  CRedisReplyReader(size_t max_reply_bytes, size_t max_reply_values);
  ~CRedisReplyReader();
  CRedisReplyReader(const CRedisReplyReader&) = delete;
  CRedisReplyReader& operator=(const CRedisReplyReader&) = delete;

  // Takes a copy of the bytes. False on an error (now or before): see error().
  bool Feed(const char* data, size_t count);
  enum class Next { kReply, kNeedMore, kError };
  // The next whole reply into *reply, if the bytes fed hold one.
  Next Take(RedisReply* reply);
  // What went wrong, for a log line or a loss reason; empty while all is well.
  const std::string& error() const { return error_; }

  // For the value builders in the .cpp: counts one value of the reply being
  // read; false once past the bound.
  bool CountValue();

 private:
  void Fail(const std::string& why);

  redisReader* reader_ = nullptr;
  size_t max_reply_bytes_;
  size_t max_reply_values_;
  size_t partial_bytes_ = 0;  // fed since the last whole reply was taken
  size_t values_ = 0;         // values of the reply being read
  std::string error_;
};
