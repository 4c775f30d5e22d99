// One reply from Redis, owned and self-contained: the link hands these to
// its callers so that nothing of the protocol library is visible above it.
// A plain value; copy or move it freely, on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RedisReply {
  enum class Kind { kNil, kStatus, kError, kInteger, kString, kArray };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string text;                  // status, error or string (binary-safe)
  std::vector<RedisReply> elements;  // array

  bool is_error() const { return kind == Kind::kError; }
};

// Whether a reply on a subscribed connection is a message ("message",
// channel, payload) rather than the answer to a command.
inline bool IsChannelMessage(const RedisReply& reply) {
  return reply.kind == RedisReply::Kind::kArray && reply.elements.size() == 3 &&
         reply.elements[0].kind == RedisReply::Kind::kString && reply.elements[0].text == "message";
}
