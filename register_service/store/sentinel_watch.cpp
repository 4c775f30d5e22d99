/*
 * Asks sentinels one at a time for the address of a named master, then keeps the connection that
 * answered in order to hear of switches. Find starts a round and AskNext opens a connection, whose
 * opened handler sends the question and the subscription together. The answer comes to Answered,
 * and channel messages come to Pushed. Trouble on the way ends in Failed, where answered_ decides
 * between two outcomes: a watch that had its answer is reported lost, otherwise the next sentinel
 * is asked until the round has tried them all.
 */
#include "sentinel_watch.h"

#include <cstdlib>
#include <utility>

#include "log/log.h"
#include "redis_command.h"

namespace {

constexpr char kSwitchChannel[] = "+switch-master";
// Sentinels' replies are a few short strings.
constexpr size_t kMaxSentinelReplyBytes = 64 * 1024;
constexpr size_t kMaxSentinelReplyValues = 64;

// Digits only, no sign or blank. Five characters at most keep the value at or below 99999, so the
// sum cannot overflow; *port is written only on success.
bool ParsePort(const std::string& text, int32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > 65535) return false;
  *port = value;
  return true;
}

// "NAME old-ip old-port new-ip new-port"
bool ParseSwitch(const std::string& text, std::string* name, RedisEndpoint* to) {
  std::vector<std::string> words;
  size_t start = 0;
  // With <= a text that ends in a space yields a last empty word, and two spaces in a row yield
  // one between them, so either changes the count that must be exactly five.
  while (start <= text.size()) {
    const size_t space = text.find(' ', start);
    const size_t end = space == std::string::npos ? text.size() : space;
    words.push_back(text.substr(start, end - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (words.size() != 5) return false;
  *name = words[0];
  // Written before the port is checked, so *to holds a usable endpoint only when the result is
  // true.
  to->host = words[3];
  return ParsePort(words[4], &to->port);
}

}  // namespace

CSentinelWatch::CSentinelWatch(INetWork* net, std::vector<RedisEndpoint> sentinels,
                               std::string master_name)
    : sentinels_(std::move(sentinels)),
      master_name_(std::move(master_name)),
      connection_(net, kMaxSentinelReplyBytes, kMaxSentinelReplyValues) {}

void CSentinelWatch::Find(Handlers handlers) {
  connection_.Close();
  handlers_ = std::move(handlers);
  tried_ = 0;
  last_failure_.clear();
  AskNext();
}

void CSentinelWatch::Close() { connection_.Close(); }

void CSentinelWatch::CheckOverdue(CRedisConnection::Clock::time_point now,
                                  CRedisConnection::Clock::duration limit) {
  if (!connection_.Overdue(now, limit)) return;
  Failed("sentinel " + connection_.address() + " did not answer in time");
}

void CSentinelWatch::AskNext() {
  if (sentinels_.empty() || tried_ >= sentinels_.size()) {
    // Called through a copy: the handler may call Find, which replaces handlers_ while the
    // function is still running. The other handlers are called the same way.
    auto failed = handlers_.failed;
    if (failed) {
      failed(sentinels_.empty()
                 ? std::string("no sentinel given")
                 : "no sentinel named master " + master_name_ + " (last: " + last_failure_ + ")");
    }
    return;
  }
  const RedisEndpoint& sentinel = sentinels_[next_ % sentinels_.size()];
  // Counted before the connection is opened, so that attempts failing at once, which come back
  // here through Failed, still end. With three sentinels and next_ at 2, the round asks 2, 0, 1
  // and then reports failure.
  tried_ += 1;
  answered_ = false;
  CRedisConnection::Handlers handlers;
  handlers.opened = [this] {
    const std::string ask =
        FormatRedisCommand({"SENTINEL", "get-master-addr-by-name", master_name_});
    const std::string subscribe = FormatRedisCommand({"SUBSCRIBE", kSwitchChannel});
    // Both in one write: the subscription is in place before the answer
    // is acted on, so no switch after the answer goes unheard.
    std::vector<CRedisConnection::Pending> pending;
    pending.push_back({[this](const RedisReply& reply) { Answered(reply); }, ask.size()});
    pending.push_back({nullptr, subscribe.size()});
    if (!connection_.SendMany(ask + subscribe, std::move(pending))) {
      Failed("cannot write to sentinel " + connection_.address());
    }
  };
  handlers.lost = [this](const std::string& reason) { Failed(reason); };
  handlers.push = [this](const RedisReply& reply) { Pushed(reply); };
  handlers.is_push = IsChannelMessage;
  if (!connection_.Open(sentinel.host, sentinel.port, std::move(handlers))) {
    Failed("cannot connect to sentinel " + sentinel.text());
  }
}

void CSentinelWatch::Answered(const RedisReply& reply) {
  RedisEndpoint master;
  // Anything but an array of two strings with a valid port counts as no answer, an error reply or
  // a nil included, and the round moves on.
  const bool named = reply.kind == RedisReply::Kind::kArray && reply.elements.size() == 2 &&
                     reply.elements[0].kind == RedisReply::Kind::kString &&
                     reply.elements[1].kind == RedisReply::Kind::kString &&
                     ParsePort(reply.elements[1].text, &master.port);
  if (!named) {
    Failed("sentinel " + connection_.address() +
           (reply.is_error() ? " refused: " + reply.text : " does not know " + master_name_));
    return;
  }
  master.host = reply.elements[0].text;
  answered_ = true;
  next_ = next_ % sentinels_.size();  // this one is asked first next time
  auto found = handlers_.found;
  if (found) found(master);
}

void CSentinelWatch::Failed(const std::string& reason) {
  // Read before answered_ is cleared below. After an answer no further sentinel is asked from
  // here: the owner hears lost and has to call Find again, which begins with this same sentinel
  // because next_ is not moved.
  const bool was_watching = answered_;
  connection_.Close();
  answered_ = false;
  if (was_watching) {
    auto lost = handlers_.lost;
    if (lost) lost();
    return;
  }
  last_failure_ = reason;
  next_ += 1;
  AskNext();
}

void CSentinelWatch::Pushed(const RedisReply& reply) {
  // The shape is checked before elements 1 (channel) and 2 (text) are read. A sentinel can watch
  // several masters, so the name is compared as well.
  if (!IsChannelMessage(reply) || reply.elements[1].text != kSwitchChannel) return;
  std::string name;
  RedisEndpoint to;
  if (!ParseSwitch(reply.elements[2].text, &name, &to) || name != master_name_) return;
  LOG_INFO("CSentinelWatch::Pushed", "master %s switched to %s", master_name_.c_str(),
           to.text().c_str());
  auto switched = handlers_.switched;
  if (switched) switched(to);
}
