#include "redis_reply_reader.h"

#include <hiredis/read.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace {

// The reader builds a reply bottom-up through these functions. A nested value
// lives inside its parent's elements, so only a top-level value is allocated
// on its own (and freed by FreeValue). Appending to a parent is safe: the
// reader completes each element (with all its children) before it starts the
// next, so no pointer into a parent's vector is still in use when it grows.
RedisReply* Place(const redisReadTask* task, RedisReply::Kind kind) {
  auto* owner = static_cast<CRedisReplyReader*>(task->privdata);
  if (owner != nullptr && !owner->CountValue()) return nullptr;
  RedisReply* value = nullptr;
  if (task->parent == nullptr) {
    value = new RedisReply();
  } else {
    auto* parent = static_cast<RedisReply*>(task->parent->obj);
    if (static_cast<size_t>(task->idx) != parent->elements.size()) return nullptr;
    parent->elements.emplace_back();
    value = &parent->elements.back();
  }
  value->kind = kind;
  return value;
}

void* CreateString(const redisReadTask* task, char* text, size_t length) {
  RedisReply::Kind kind = RedisReply::Kind::kString;
  if (task->type == REDIS_REPLY_STATUS) kind = RedisReply::Kind::kStatus;
  if (task->type == REDIS_REPLY_ERROR) kind = RedisReply::Kind::kError;
  RedisReply* value = Place(task, kind);
  if (value != nullptr) value->text.assign(text, length);
  return value;
}

// Elements are reserved only up to a small count: the count is the peer's
// word, the memory should follow the bytes that actually arrive.
constexpr int kReservedElements = 1024;

void* CreateArray(const redisReadTask* task, int elements) {
  if (elements < 0) return nullptr;
  RedisReply* value = Place(task, RedisReply::Kind::kArray);
  if (value != nullptr) {
    value->elements.reserve(static_cast<size_t>(std::min(elements, kReservedElements)));
  }
  return value;
}

void* CreateInteger(const redisReadTask* task, long long number) {
  RedisReply* value = Place(task, RedisReply::Kind::kInteger);
  if (value != nullptr) value->integer = number;
  return value;
}

void* CreateNil(const redisReadTask* task) { return Place(task, RedisReply::Kind::kNil); }

void FreeValue(void* value) { delete static_cast<RedisReply*>(value); }

redisReplyObjectFunctions kReplyFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                             FreeValue};

}  // namespace

CRedisReplyReader::CRedisReplyReader(size_t max_reply_bytes, size_t max_reply_values)
    : reader_(redisReaderCreateWithFunctions(&kReplyFunctions)),
      max_reply_bytes_(max_reply_bytes),
      max_reply_values_(max_reply_values) {
  if (reader_ == nullptr) {
    error_ = "out of memory for the reply reader";
    return;
  }
  reader_->privdata = this;
}

CRedisReplyReader::~CRedisReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

bool CRedisReplyReader::Feed(const char* data, size_t count) {
  if (!error_.empty()) return false;
  partial_bytes_ += count;
  if (partial_bytes_ > max_reply_bytes_) {
    Fail("reply larger than " + std::to_string(max_reply_bytes_) + " bytes");
    return false;
  }
  if (redisReaderFeed(reader_, data, count) != REDIS_OK) {
    Fail(reader_->errstr);
    return false;
  }
  return true;
}

CRedisReplyReader::Next CRedisReplyReader::Take(RedisReply* reply) {
  if (!error_.empty()) return Next::kError;
  void* value = nullptr;
  if (redisReaderGetReply(reader_, &value) != REDIS_OK) {
    if (values_ > max_reply_values_) {
      Fail("reply of more than " + std::to_string(max_reply_values_) + " values");
    } else {
      Fail(reader_->errstr[0] != '\0' ? reader_->errstr : "protocol error");
    }
    return Next::kError;
  }
  if (value == nullptr) return Next::kNeedMore;
  std::unique_ptr<RedisReply> owned(static_cast<RedisReply*>(value));
  *reply = std::move(*owned);
  // What is still unparsed belongs to the replies after this one.
  partial_bytes_ = reader_->len - reader_->pos;
  values_ = 0;
  return Next::kReply;
}

bool CRedisReplyReader::CountValue() {
  values_ += 1;
  return values_ <= max_reply_values_;
}

void CRedisReplyReader::Fail(const std::string& why) {
  if (error_.empty()) error_ = why;
}
