// Real Redis servers and sentinels for tests, each a child process on a free
// loopback port with a temporary directory of its own (nothing saved to
// disk), plus a blocking one-shot client for a test's own checks.
//
//   test_support::RedisProcess redis;
//   ASSERT_TRUE(redis.Start());                     // answers PING now
//   RedisCall(redis.port(), {"SET", "k", "v"});
//   redis.Kill();                                   // SIGKILL, waited for
//   ASSERT_TRUE(redis.Restart());                   // same port, same options
//
// A replica: RedisOptions{.replica_of_port = master.port()}; a sentinel
// watching it: SentinelProcess::Start("group", master.port()), whose short
// time-outs fail the group over within a few seconds of the master's end.
// Every process is ended (by its pid only) when its object goes. Linux only;
// one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "redis_reply.h"
#include "test_support.h"

namespace test_support {

// A blocking command against 127.0.0.1:port, after AUTH when `password` is
// not empty. A reply of kind kError whose text starts with "(test)" when
// the server could not be reached or answered nothing.
RedisReply RedisCall(int port, const std::vector<std::string>& argv,
                     const std::string& password = std::string());

// Polls `port` with PING until it answers PONG (or, with a password, until
// it answers at all) or the deadline passes.
bool WaitForRedis(int port, const std::string& password,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

struct RedisOptions {
  std::string password;     // --requirepass (and --masterauth for a replica)
  int replica_of_port = 0;  // --replicaof 127.0.0.1 PORT when above 0
};

class RedisProcess {
 public:
  RedisProcess() = default;
  ~RedisProcess() { Kill(); }
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // Starts redis-server on `port` (0: a free one) and waits until it answers.
  bool Start(RedisOptions options = RedisOptions(), int port = 0);
  // Starts it again on the same port with the same options (after Kill or
  // Stop), and waits until it answers.
  bool Restart();
  // SIGTERM, then waits for the end (SIGKILL past the deadline).
  void Stop();
  // SIGKILL, then waits for the end. Nothing when it is not running.
  void Kill();
  // SIGSTOP / SIGCONT: a server that has stopped answering without closing.
  void Freeze();
  void Thaw();

  bool running() const { return child_ != nullptr; }
  int port() const { return port_; }
  pid_t pid() const { return child_ != nullptr ? child_->pid() : -1; }
  const std::string& password() const { return options_.password; }
  // A command against this server, with its password.
  RedisReply Call(const std::vector<std::string>& argv) const {
    return RedisCall(port_, argv, options_.password);
  }

 private:
  TempDir directory_;
  std::unique_ptr<ChildProcess> child_;
  RedisOptions options_;
  int port_ = 0;
  int starts_ = 0;
};

class SentinelProcess {
 public:
  SentinelProcess() = default;
  ~SentinelProcess() { Kill(); }
  SentinelProcess(const SentinelProcess&) = delete;
  SentinelProcess& operator=(const SentinelProcess&) = delete;

  // Starts redis-sentinel on a free port, monitoring `master_name` at
  // 127.0.0.1:master_port with a quorum of 1, and waits until it names the
  // master. Its master is judged down after 1 s without an answer.
  // `password` is the group's (auth-pass); the sentinel itself asks none.
  bool Start(const std::string& master_name, int master_port,
             const std::string& password = std::string());
  // Waits until the sentinel lists `count` replicas of its master that are
  // not down: a failover needs one to promote.
  bool WaitForReplicas(size_t count,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
  // Waits until the sentinel names 127.0.0.1:port as the master.
  bool WaitForMaster(int port,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(30000));
  // Starts it again on the same port from its configuration file, as the
  // sentinel last rewrote it (with what it had learnt), and waits until it
  // answers.
  bool Restart();
  // SIGTERM, then waits for the end (SIGKILL past the deadline).
  void Stop();
  // SIGKILL, then waits for the end. Nothing when it is not running.
  void Kill();

  int port() const { return port_; }
  pid_t pid() const { return child_ != nullptr ? child_->pid() : -1; }
  RedisReply Call(const std::vector<std::string>& argv) const { return RedisCall(port_, argv); }

 private:
  bool Run();

  TempDir directory_;
  std::unique_ptr<ChildProcess> child_;
  std::string master_name_;
  int port_ = 0;
};

}  // namespace test_support
