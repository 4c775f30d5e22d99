/*
 * Runs real Redis servers and sentinels as child processes of a test and sends them commands
 * through hiredis. Starting ends the process held before, settles on a port, launches the new
 * child and polls until it answers; one that stays silent has its output added to the test
 * failure. Port and settings are kept in the object, so a restart comes back at the same address.
 * A null child pointer means no process is held, and the stopping and signalling methods then do
 * nothing. Each command opens and closes a connection of its own.
 */
#include "redis_process.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace test_support {

namespace {

constexpr char kRedisServer[] = "/usr/bin/redis-server";
constexpr char kRedisSentinel[] = "/usr/bin/redis-sentinel";
// Used for each wait on its own: once after the polite request and again after a kill.
constexpr std::chrono::milliseconds kStopDeadline(10000);

// Makes a deep copy, nested arrays included, so the result outlives the hiredis reply. Texts are
// copied by length and may contain zero bytes. Reply types without a case of their own become
// kNil.
RedisReply Converted(const redisReply* reply) {
  RedisReply value;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      value.kind = RedisReply::Kind::kString;
      value.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      value.kind = RedisReply::Kind::kStatus;
      value.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      value.kind = RedisReply::Kind::kError;
      value.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      value.kind = RedisReply::Kind::kInteger;
      value.integer = reply->integer;
      break;
    case REDIS_REPLY_ARRAY:
      value.kind = RedisReply::Kind::kArray;
      for (size_t i = 0; i < reply->elements; ++i) {
        value.elements.push_back(Converted(reply->element[i]));
      }
      break;
    default:
      value.kind = RedisReply::Kind::kNil;
      break;
  }
  return value;
}

// Gives a failure on the test's side the same kind as a server's error reply, so callers check one
// thing; the "(test)" prefix tells the two apart in a message.
RedisReply TestError(const std::string& why) {
  RedisReply value;
  value.kind = RedisReply::Kind::kError;
  value.text = "(test) " + why;
  return value;
}

// Passes each argument with its length, so blanks, quotes and zero bytes need no escaping. The
// pointers refer into `argv`, which has to stay unchanged during the call.
RedisReply Send(redisContext* context, const std::vector<std::string>& argv) {
  std::vector<const char*> parts;
  std::vector<size_t> lengths;
  for (const std::string& arg : argv) {
    parts.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), parts.data(), lengths.data()));
  // hiredis returns null when the connection failed or the answer took too long; the reason is
  // then in the context, not in a reply.
  if (reply == nullptr) return TestError(context->errstr);
  RedisReply value = Converted(reply);
  freeReplyObject(reply);
  return value;
}

// The start-up lines of a process that would not answer, for the failure.
void Report(const ChildProcess& child) {
  ADD_FAILURE() << "redis process " << child.pid() << " did not come up; its output:\n"
                << child.Stdout() << child.Stderr();
}

// Asks a server to end (SIGTERM), kills it when it does not within the
// deadline, and forgets it; nothing when none runs.
void StopGently(std::unique_ptr<ChildProcess>* child) {
  if (*child == nullptr) return;
  (*child)->Signal(SIGTERM);
  // A server stopped by Freeze acts on SIGTERM only once it is continued, so it runs into this
  // deadline and is killed.
  if ((*child)->WaitForExit(kStopDeadline) == -1) {
    (*child)->Kill();
    (*child)->WaitForExit(kStopDeadline);
  }
  child->reset();
}

}  // namespace

RedisReply RedisCall(int port, const std::vector<std::string>& argv, const std::string& password) {
  const timeval connect_within{2, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port, connect_within);
  if (context == nullptr) return TestError("no memory");
  // A failed connection still yields a context that must be freed. The error text lives inside it
  // and is therefore copied first.
  if (context->err != 0) {
    RedisReply failed = TestError(context->errstr);
    redisFree(context);
    return failed;
  }
  // A test's check must not hang on a stopped server.
  const timeval answer_within{10, 0};
  redisSetTimeout(context, answer_within);
  RedisReply reply;
  // When AUTH is refused, its error is returned and the command itself is not sent.
  if (!password.empty()) reply = Send(context, {"AUTH", password});
  if (!reply.is_error()) reply = Send(context, argv);
  redisFree(context);
  return reply;
}

bool WaitForRedis(int port, const std::string& password, std::chrono::milliseconds deadline) {
  return PumpUntil([] {},
                   [&] {
                     const RedisReply reply = RedisCall(port, {"PING"}, password);
                     // Only a status reply of PONG counts. Errors such as a refused connection, a
                     // wrong password or a server still loading its data mean another try until
                     // the deadline.
                     return reply.kind == RedisReply::Kind::kStatus && reply.text == "PONG";
                   },
                   deadline);
}

// A positive `port` is used as given, otherwise a free one is picked. Options and port are stored
// before Restart, which builds the command line from them.
bool RedisProcess::Start(RedisOptions options, int port) {
  Kill();
  options_ = std::move(options);
  port_ = port > 0 ? port : FreePort();
  if (port_ <= 0) return false;
  return Restart();
}

bool RedisProcess::Restart() {
  Kill();
  starts_ += 1;
  // A directory per start: a killed server leaves nothing the next reads.
  const std::string run = directory_.File("run" + std::to_string(starts_));
  // "--daemonize no" keeps the server a direct child; if it put itself in the background, signals
  // and exit waits would reach only the launcher.
  std::vector<std::string> arguments = {
      "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
      "--dir", run, "--daemonize", "no", "--loglevel", "notice",
      // DEBUG SLEEP stands for a Redis that is slow to answer.
      "--enable-debug-command", "local",
      // A replica is served at once, not after waiting for others to join.
      "--repl-diskless-sync-delay", "0"};
  if (!options_.password.empty()) {
    // The first is the password clients must give, the second the one this server gives its own
    // master. Setting both lets replication go on after a failover swaps the roles.
    arguments.insert(arguments.end(),
                     {"--requirepass", options_.password, "--masterauth", options_.password});
  }
  if (options_.replica_of_port > 0) {
    arguments.insert(arguments.end(),
                     {"--replicaof", "127.0.0.1", std::to_string(options_.replica_of_port)});
  }
  std::error_code failed;
  // The error_code form reports a failure through `failed` instead of throwing; a directory that
  // already exists is no error.
  std::filesystem::create_directories(run, failed);
  if (failed) return false;
  child_ = std::make_unique<ChildProcess>(run);
  if (!child_->Start(kRedisServer, arguments)) {
    child_.reset();
    return false;
  }
  // On failure the child stays held, as its output is needed for the report. The next Kill, Stop
  // or start ends it.
  if (!WaitForRedis(port_, options_.password)) {
    Report(*child_);
    return false;
  }
  return true;
}

void RedisProcess::Stop() { StopGently(&child_); }

void RedisProcess::Kill() {
  if (child_ == nullptr) return;
  // Continues a frozen server before ending it. The wait below matters for Restart, which needs
  // the old process gone to bind the same port.
  Thaw();
  child_->Kill();
  child_->WaitForExit(kStopDeadline);
  child_.reset();
}

// A stopped process keeps its sockets: the kernel can still complete new connections, but no
// command is answered, so clients run into their time-outs rather than a refusal.
void RedisProcess::Freeze() {
  if (child_ != nullptr) child_->Signal(SIGSTOP);
}

void RedisProcess::Thaw() {
  if (child_ != nullptr) child_->Signal(SIGCONT);
}

bool SentinelProcess::Start(const std::string& master_name, int master_port,
                            const std::string& password) {
  Kill();
  master_name_ = master_name;
  port_ = FreePort();
  if (port_ <= 0) return false;
  // The monitor line comes first because the later lines refer to the master by the name it
  // introduces. Its final 1 is the quorum, so this single sentinel can declare the master down by
  // itself.
  const std::string config = directory_.File("sentinel.conf");
  // The sentinel rewrites its file as it learns; the time-outs are short so
  // that a test fails over in a few seconds.
  WriteFile(config,
            "port " + std::to_string(port_) +
                "\n"
                "bind 127.0.0.1\n"
                "daemonize no\n"
                "dir " +
                directory_.path() +
                "\n"
                "sentinel monitor " +
                master_name + " 127.0.0.1 " + std::to_string(master_port) +
                " 1\n"
                "sentinel down-after-milliseconds " +
                master_name +
                " 1000\n"
                "sentinel failover-timeout " +
                master_name +
                " 3000\n"
                "sentinel parallel-syncs " +
                master_name + " 1\n" +
                (password.empty() ? std::string()
                                  : "sentinel auth-pass " + master_name + " " + password + "\n"));
  if (!Run()) return false;
  // Stronger than a PING: the sentinel must also name the expected port for this master, which
  // shows that the configuration was taken up.
  if (!WaitForMaster(master_port, std::chrono::milliseconds(10000))) {
    Report(*child_);
    return false;
  }
  return true;
}

bool SentinelProcess::Restart() {
  Kill();
  // Start must have run before, as it sets the port and writes the configuration. That file is
  // reused with whatever the sentinel has added, so it resumes with the state it had learned.
  if (port_ <= 0 || !Run()) return false;
  // Waits only for an answer, not for a certain master, which may have changed through a failover
  // since Start.
  if (!WaitForRedis(port_, std::string())) {
    Report(*child_);
    return false;
  }
  return true;
}

bool SentinelProcess::Run() {
  child_ = std::make_unique<ChildProcess>(directory_.path());
  if (!child_->Start(kRedisSentinel, {directory_.File("sentinel.conf")})) {
    child_.reset();
    return false;
  }
  return true;
}

void SentinelProcess::Stop() { StopGently(&child_); }

bool SentinelProcess::WaitForReplicas(size_t count, std::chrono::milliseconds deadline) {
  return PumpUntil([] {},
                   [&] {
                     const RedisReply reply = Call({"SENTINEL", "replicas", master_name_});
                     if (reply.kind != RedisReply::Kind::kArray) return false;
                     size_t good = 0;
                     for (const RedisReply& replica : reply.elements) {
                       // Each replica is a flat list of field names and values.
                       for (size_t i = 0; i + 1 < replica.elements.size(); i += 2) {
                         // Flags "slave" counts as good; "s_down,slave" does not, and "o_down" is
                         // caught by the same search. The loop bound keeps i + 1 inside the list
                         // even if its length is odd.
                         if (replica.elements[i].text == "flags" &&
                             replica.elements[i + 1].text.find("down") == std::string::npos) {
                           good += 1;
                         }
                       }
                     }
                     return good >= count;
                   },
                   deadline);
}

bool SentinelProcess::WaitForMaster(int port, std::chrono::milliseconds deadline) {
  return PumpUntil(
      [] {},
      [&] {
        // The answer is a pair of address and port, both as text. Only the port is compared, since
        // the servers share the loopback address; after a failover, waiting for the replica's port
        // tells when it has been promoted.
        const RedisReply reply = Call({"SENTINEL", "get-master-addr-by-name", master_name_});
        return reply.kind == RedisReply::Kind::kArray && reply.elements.size() == 2 &&
               reply.elements[1].text == std::to_string(port);
      },
      deadline);
}

void SentinelProcess::Kill() {
  if (child_ == nullptr) return;
  child_->Kill();
  child_->WaitForExit(kStopDeadline);
  child_.reset();
}

}  // namespace test_support
