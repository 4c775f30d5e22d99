// A stand-in Redis on a loopback port whose answers a test writes, for the
// faults a real server does not commit on demand (garbled bytes, a reply too
// many, a message between a command and its reply). It parses commands with
// the link's own reader and writes `answer(argv, subscribed)` back; a
// connection counts as subscribed from its SUBSCRIBE on. One thread of its
// own, stopped and joined when the object goes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis_reply_reader.h"
#include "test_sockets.h"

namespace store_test {

class ScriptedRedis {
 public:
  using Answer = std::function<std::string(const std::vector<std::string>& argv, bool subscribed)>;

  explicit ScriptedRedis(Answer answer) : answer_(std::move(answer)) {
    listener_ = test_support::OpenLoopbackSocket(16);
    if (listener_.port > 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedRedis() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Peer& peer : peers_) close(peer.fd);
    if (listener_.port > 0) test_support::CloseSocket(listener_.handle);
  }
  int port() const { return listener_.port; }

  // The answers of a plain server: +OK to everything, and the replies a
  // subscription expects.
  static std::string Usual(const std::vector<std::string>& argv) {
    if (argv[0] == "SUBSCRIBE") return Array({Bulk("subscribe"), Bulk(argv[1]), ":1\r\n"});
    if (argv[0] == "PING") return "+PONG\r\n";
    return "+OK\r\n";
  }
  static std::string Bulk(const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
  }
  static std::string Array(const std::vector<std::string>& items) {
    std::string out = "*" + std::to_string(items.size()) + "\r\n";
    for (const std::string& item : items) out += item;
    return out;
  }

 private:
  struct Peer {
    int fd = -1;
    bool subscribed = false;
    std::unique_ptr<CRedisReplyReader> reader;
  };

  // The wait is bounded so that the stop flag is seen; it is a server's
  // loop, not a test waiting for a condition.
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({listener_.handle, POLLIN, 0});
      for (const Peer& peer : peers_) fds.push_back({peer.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = accept(listener_.handle, nullptr, nullptr);
        if (fd >= 0)
          peers_.push_back(Peer{fd, false, std::make_unique<CRedisReplyReader>(1 << 20, 1000)});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(&peers_[i - 1]);
      }
      std::vector<Peer> open;
      for (Peer& peer : peers_) {
        if (peer.fd >= 0) open.push_back(std::move(peer));
      }
      peers_ = std::move(open);
    }
  }

  void Read(Peer* peer) {
    char buffer[4096];
    const ssize_t got = recv(peer->fd, buffer, sizeof(buffer), 0);
    if (got <= 0 || !peer->reader->Feed(buffer, static_cast<size_t>(got))) {
      close(peer->fd);
      peer->fd = -1;
      return;
    }
    RedisReply command;
    while (peer->reader->Take(&command) == CRedisReplyReader::Next::kReply) {
      std::vector<std::string> argv;
      for (const RedisReply& word : command.elements) argv.push_back(word.text);
      if (argv.empty()) continue;
      const std::string reply = answer_(argv, peer->subscribed);
      if (argv[0] == "SUBSCRIBE") peer->subscribed = true;
      test_support::SendNoSignal(peer->fd, reply.data(), reply.size());
    }
  }

  Answer answer_;
  test_support::LoopbackSocket listener_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace store_test
