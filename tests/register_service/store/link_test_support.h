// What the link's tests share: a real engine pumped until a condition, and
// a listener that records what it is told.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "network/network.h"
#include "redis_link.h"
#include "test_support.h"

namespace store_test {

class RecordingListener : public IRedisLinkListener {
 public:
  void OnLinkUp() override { ups += 1; }
  void OnLinkDown(const std::string& reason) override { downs.push_back(reason); }
  void OnMessage(std::string_view payload) override { messages.emplace_back(payload); }

  int ups = 0;
  std::vector<std::string> downs;
  std::vector<std::string> messages;
};

// Runs the engine's loop until `done` holds or the deadline passes. Each
// pass waits for the engine's next event, as the service's loop does (a
// large reply arrives at full speed); a timer of its own bounds the wait so
// that `done` is checked at least every few milliseconds.
inline bool Pump(CNetWork& engine, const std::function<bool()>& done,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  struct Wake {
    static void On(void*, int32_t, float) {}
  };
  const int timer = engine.CreateTimer(5, &Wake::On, nullptr);
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < until) {
    engine.Dispatch(false);
    held = done();
  }
  if (timer > 0) engine.DeleteTimer(timer);
  return held;
}

inline RedisLinkOptions DirectTo(int port, const std::string& password = std::string(),
                                 int db = 0) {
  RedisLinkOptions options;
  options.servers.push_back(RedisEndpoint{"127.0.0.1", port});
  options.password = password;
  options.db = db;
  return options;
}

}  // namespace store_test
