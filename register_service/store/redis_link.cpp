#include "redis_link.h"

#include <chrono>
#include <deque>
#include <utility>

#include "log/log.h"
#include "network/i_network.h"
#include "redis_command.h"
#include "redis_connection.h"
#include "retry_delay.h"
#include "sentinel_watch.h"

namespace {

using Clock = CRedisConnection::Clock;
using Callbacks = std::deque<CRedisConnection::ReplyCallback>;

// One tick drives the reply time-outs, the reconnection delay and the
// sentinel watch; a reconnection thus starts up to one tick late.
constexpr int kTickMs = 100;
constexpr char kLinkLost[] = "link lost";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// The states of one link:
//
//   idle --Start--> [finding (sentinels)] --> connecting --both ready--> up
//                         ^                       |                      |
//                         +------ waiting <-------+------- loss ---------+
//
// A loss ends every connection and fails what waits on them; `attempt_`
// counts connection attempts so that a handshake step answered by an
// attempt already given up is ignored.
class CRedisLink::Impl {
 public:
  Impl(INetWork* net, RedisLinkOptions options, std::string channel, IRedisLinkListener* listener);
  ~Impl();

  void Start();
  bool up() const { return state_ == State::kUp; }
  bool Send(const std::string& bytes, std::vector<CRedisConnection::Pending> pending);
  size_t outstanding() const { return commands_.waiting() - commands_.waiting_own(); }
  size_t outstanding_bytes() const { return commands_.waiting_bytes(); }
  std::string current_server() const { return up() ? server_.text() : std::string(); }

 private:
  enum class State { kIdle, kFinding, kConnecting, kUp, kWaiting };

  static void OnTick(void* owner, int32_t timer_id, float elapsed);
  void Tick();
  void Attempt();
  void Watch();
  void Found(const RedisEndpoint& master);
  void Switched(const RedisEndpoint& master);
  void Connect(const RedisEndpoint& server);
  void CommandsOpened();
  void SubscriberOpened();
  CRedisConnection::ReplyCallback Step(std::string what, bool (*good)(const RedisReply&),
                                       bool last);
  void Ready();
  void SubscriberPushed(const RedisReply& reply);
  void KeepAlive(CRedisConnection* connection, Clock::time_point now);
  void Lose(const std::string& reason);
  bool sentinel_mode() const { return !options_.master_name.empty(); }

  INetWork* net_;
  RedisLinkOptions options_;
  std::string channel_;
  IRedisLinkListener* listener_;
  CRedisConnection commands_;
  CRedisConnection subscriber_;
  CSentinelWatch sentinels_;
  CRetryDelay retry_;
  State state_ = State::kIdle;
  uint64_t attempt_ = 0;
  int timer_id_ = -1;
  int ready_ = 0;  // data connections through their handshake
  bool told_down_ = false;
  RedisEndpoint server_;  // the data connections' server
  Clock::time_point retry_at_;
  Clock::time_point rewatch_at_;
};

CRedisLink::Impl::Impl(INetWork* net, RedisLinkOptions options, std::string channel,
                       IRedisLinkListener* listener)
    : net_(net),
      options_(std::move(options)),
      channel_(std::move(channel)),
      listener_(listener),
      commands_(net, kMaxReplyBytes, kMaxReplyValues),
      // Only messages come on the subscriber: no large replies.
      subscriber_(net, kMaxReplyBytes, kMaxReplyValues),
      sentinels_(net,
                 options_.master_name.empty() ? std::vector<RedisEndpoint>() : options_.servers,
                 options_.master_name),
      retry_(kFirstRetryMs, kLastRetryMs) {}

CRedisLink::Impl::~Impl() {
  if (timer_id_ > 0) net_->DeleteTimer(timer_id_);
  // The connections close in their own destructors; what waits is dropped
  // uncalled, as the contract says.
}

void CRedisLink::Impl::Start() {
  if (state_ != State::kIdle) return;
  timer_id_ = net_->CreateTimer(kTickMs, &Impl::OnTick, this);
  if (timer_id_ < 0) {
    LOG_ERROR("CRedisLink::Start", "no timer: the link will not time out or reconnect");
  }
  Attempt();
}

bool CRedisLink::Impl::Send(const std::string& bytes,
                            std::vector<CRedisConnection::Pending> pending) {
  if (!up() || bytes.empty()) return false;
  if (commands_.waiting() + pending.size() > kMaxOutstandingCommands) return false;
  if (commands_.waiting_bytes() + bytes.size() > kMaxOutstandingBytes) return false;
  if (sentinel_mode()) {
    // A demoted master answers writes with READONLY: the caller gets the
    // reply, then the link goes to find the new master.
    for (CRedisConnection::Pending& entry : pending) {
      entry.done = [this, done = std::move(entry.done),
                    attempt = attempt_](const RedisReply& reply) {
        if (done) done(reply);
        if (attempt == attempt_ && reply.is_error() && StartsWith(reply.text, "READONLY")) {
          Lose("master " + server_.text() + " is read-only now");
        }
      };
    }
  }
  return commands_.SendMany(bytes, std::move(pending));
}

void CRedisLink::Impl::OnTick(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  static_cast<Impl*>(owner)->Tick();
}

void CRedisLink::Impl::Tick() {
  const Clock::time_point now = Clock::now();
  const Clock::duration limit = std::chrono::milliseconds(kReplyTimeoutMs);
  if (state_ == State::kWaiting) {
    if (now >= retry_at_) Attempt();
    return;
  }
  if (commands_.Overdue(now, limit)) {
    Lose("no reply from " + commands_.address() + " within " + std::to_string(kReplyTimeoutMs) +
         " ms");
    return;
  }
  if (subscriber_.Overdue(now, limit)) {
    Lose("no reply from " + subscriber_.address() + " within " + std::to_string(kReplyTimeoutMs) +
         " ms");
    return;
  }
  if (state_ == State::kUp) {
    KeepAlive(&commands_, now);
    KeepAlive(&subscriber_, now);
  }
  if (!sentinel_mode()) return;
  sentinels_.CheckOverdue(now, limit);
  if (state_ == State::kUp && !sentinels_.open() && now >= rewatch_at_) Watch();
}

// A quiet connection is asked PING now and then, so that a server that has
// stopped answering (or a peer gone without a word) shows as overdue even
// when nothing else is asked of it. Its reply is dropped.
void CRedisLink::Impl::KeepAlive(CRedisConnection* connection, Clock::time_point now) {
  if (connection->waiting() > 0 ||
      now - connection->quiet_since() < std::chrono::milliseconds(kKeepAliveMs)) {
    return;
  }
  static const std::string ping = FormatRedisCommand({"PING"});
  std::vector<CRedisConnection::Pending> pending;
  pending.push_back({nullptr, ping.size(), true});
  connection->SendMany(ping, std::move(pending));
}

void CRedisLink::Impl::Attempt() {
  attempt_ += 1;
  ready_ = 0;
  if (!sentinel_mode()) {
    if (options_.servers.empty()) {
      state_ = State::kConnecting;
      Lose("no Redis server given");
      return;
    }
    Connect(options_.servers[0]);
    return;
  }
  state_ = State::kFinding;
  Watch();
}

// Asks the sentinels where the master is: to connect to it (finding), or,
// once up, to hear of a switch again after the sentinel's connection ended.
void CRedisLink::Impl::Watch() {
  CSentinelWatch::Handlers handlers;
  handlers.found = [this](const RedisEndpoint& master) { Found(master); };
  handlers.failed = [this](const std::string& reason) {
    if (state_ == State::kFinding) {
      Lose(reason);
    } else {
      rewatch_at_ = Clock::now() + std::chrono::milliseconds(kLastRetryMs);
    }
  };
  handlers.switched = [this](const RedisEndpoint& master) { Switched(master); };
  handlers.lost = [this] { rewatch_at_ = Clock::now() + std::chrono::milliseconds(kFirstRetryMs); };
  sentinels_.Find(std::move(handlers));
}

void CRedisLink::Impl::Found(const RedisEndpoint& master) {
  if (state_ == State::kFinding) {
    Connect(master);
  } else if (master != server_) {
    Switched(master);
  }
}

void CRedisLink::Impl::Switched(const RedisEndpoint& master) {
  if (state_ != State::kConnecting && state_ != State::kUp) return;
  if (master == server_) return;
  Lose("master moved from " + server_.text() + " to " + master.text());
}

void CRedisLink::Impl::Connect(const RedisEndpoint& server) {
  state_ = State::kConnecting;
  server_ = server;
  CRedisConnection::Handlers command_handlers;
  command_handlers.opened = [this] { CommandsOpened(); };
  command_handlers.lost = [this](const std::string& reason) { Lose(reason); };
  // A reply that no command asked for means the two sides have lost count.
  command_handlers.push = [this](const RedisReply& /*reply*/) {
    Lose("unexpected reply from " + server_.text());
  };
  CRedisConnection::Handlers subscriber_handlers;
  subscriber_handlers.opened = [this] { SubscriberOpened(); };
  subscriber_handlers.lost = [this](const std::string& reason) { Lose(reason); };
  subscriber_handlers.push = [this](const RedisReply& reply) { SubscriberPushed(reply); };
  subscriber_handlers.is_push = IsChannelMessage;
  if (!commands_.Open(server.host, server.port, std::move(command_handlers)) ||
      !subscriber_.Open(server.host, server.port, std::move(subscriber_handlers))) {
    Lose("cannot connect to " + server.text());
  }
}

namespace {

bool IsOk(const RedisReply& reply) { return !reply.is_error(); }
bool IsMaster(const RedisReply& reply) {
  return reply.kind == RedisReply::Kind::kArray && !reply.elements.empty() &&
         reply.elements[0].text == "master";
}
bool IsSubscribed(const RedisReply& reply) {
  return reply.kind == RedisReply::Kind::kArray && !reply.elements.empty() &&
         reply.elements[0].text == "subscribe";
}

// Appends one formatted command and its handshake step to a batch.
void Add(std::string* bytes, std::vector<CRedisConnection::Pending>* pending,
         const std::vector<std::string>& argv, CRedisConnection::ReplyCallback step) {
  const std::string command = FormatRedisCommand(argv);
  bytes->append(command);
  pending->push_back({std::move(step), command.size()});
}

}  // namespace

// The handshake goes out in one write; PING last, so that a server wanting a
// password we were not given refuses here rather than on the first command.
void CRedisLink::Impl::CommandsOpened() {
  std::string bytes;
  std::vector<CRedisConnection::Pending> pending;
  if (!options_.password.empty()) {
    Add(&bytes, &pending, {"AUTH", options_.password}, Step("AUTH", IsOk, false));
  }
  if (options_.db != 0) {
    const std::string db = std::to_string(options_.db);
    Add(&bytes, &pending, {"SELECT", db}, Step("SELECT " + db, IsOk, false));
  }
  if (sentinel_mode()) Add(&bytes, &pending, {"ROLE"}, Step("ROLE master", IsMaster, false));
  Add(&bytes, &pending, {"PING"}, Step("PING", IsOk, true));
  if (!commands_.SendMany(bytes, std::move(pending))) {
    Lose("cannot write to " + server_.text());
  }
}

// Channels are the same in every database: no SELECT here.
void CRedisLink::Impl::SubscriberOpened() {
  std::string bytes;
  std::vector<CRedisConnection::Pending> pending;
  if (!options_.password.empty()) {
    Add(&bytes, &pending, {"AUTH", options_.password}, Step("AUTH", IsOk, false));
  }
  Add(&bytes, &pending, {"SUBSCRIBE", channel_}, Step("SUBSCRIBE", IsSubscribed, true));
  if (!subscriber_.SendMany(bytes, std::move(pending))) {
    Lose("cannot write to " + server_.text());
  }
}

// One step of a handshake: a reply that is not `good` ends the attempt, with
// the server's words (never the password, which no reply repeats).
CRedisConnection::ReplyCallback CRedisLink::Impl::Step(std::string what,
                                                       bool (*good)(const RedisReply&), bool last) {
  return [this, what = std::move(what), good, last, attempt = attempt_](const RedisReply& reply) {
    if (attempt != attempt_) return;
    if (!good(reply)) {
      Lose(what + " refused by " + server_.text() +
           (reply.is_error() ? ": " + reply.text : std::string()));
      return;
    }
    if (last) Ready();
  };
}

void CRedisLink::Impl::Ready() {
  ready_ += 1;
  if (ready_ < 2) return;
  state_ = State::kUp;
  retry_.Reset();
  told_down_ = false;
  listener_->OnLinkUp();
}

void CRedisLink::Impl::SubscriberPushed(const RedisReply& reply) {
  // Messages before the link is up are passed by: whoever listens starts
  // from what Redis holds once it is up, which includes their changes.
  if (state_ != State::kUp) return;
  if (!IsChannelMessage(reply) || reply.elements[1].text != channel_) return;
  listener_->OnMessage(reply.elements[2].text);
}

// Everything ends first, then the callbacks are failed (they may call
// Command, which refuses now), then the listener is told once per outage:
// at the loss of an up link, or at the first failed attempt before any.
void CRedisLink::Impl::Lose(const std::string& reason) {
  if (state_ == State::kIdle || state_ == State::kWaiting) return;
  attempt_ += 1;
  state_ = State::kWaiting;
  ready_ = 0;
  Callbacks failed = commands_.Close();
  Callbacks subscriber = subscriber_.Close();
  sentinels_.Close();
  retry_at_ = Clock::now() + std::chrono::milliseconds(retry_.NextMs());
  RedisReply lost;
  lost.kind = RedisReply::Kind::kError;
  lost.text = kLinkLost;
  for (auto& done : failed) {
    if (done) done(lost);
  }
  for (auto& done : subscriber) {
    if (done) done(lost);
  }
  if (told_down_) return;
  told_down_ = true;
  listener_->OnLinkDown(reason);
}

CRedisLink::CRedisLink(INetWork* net, RedisLinkOptions options, std::string channel,
                       IRedisLinkListener* listener)
    : impl_(std::make_unique<Impl>(net, std::move(options), std::move(channel), listener)) {}

CRedisLink::~CRedisLink() = default;

void CRedisLink::Start() { impl_->Start(); }

bool CRedisLink::up() const { return impl_->up(); }

bool CRedisLink::Command(const std::vector<std::string>& argv, ReplyCallback done) {
  const std::string bytes = FormatRedisCommand(argv);
  std::vector<CRedisConnection::Pending> pending;
  pending.push_back({std::move(done), bytes.size()});
  return impl_->Send(bytes, std::move(pending));
}

bool CRedisLink::Commands(std::vector<RedisCommand> commands) {
  std::string bytes;
  std::vector<CRedisConnection::Pending> pending;
  pending.reserve(commands.size());
  for (RedisCommand& command : commands) {
    const std::string one = FormatRedisCommand(command.argv);
    if (one.empty()) return false;
    bytes.append(one);
    pending.push_back({std::move(command.done), one.size()});
  }
  return impl_->Send(bytes, std::move(pending));
}

size_t CRedisLink::outstanding() const { return impl_->outstanding(); }

std::string CRedisLink::current_server() const { return impl_->current_server(); }
