// The change stream's watchers on the real engine and HTTP server, over
// loopback: a client that leaves is forgotten at once, and a controller
// destroyed with watchers still open closes their streams and leaves
// nothing behind (the sanitized build checks the second).
#include "registry_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "register.h"
#include "test_support.h"
#include "watch_test_client.h"

namespace {

using test_support::WatchClient;
using test_support::WatchEvent;

// A controller with its admin interface on ports the system chose.
std::unique_ptr<CRegister> ListeningService() {
  // The controller's Start readies the sockets; Listen alone does not.
  if (!test_support::StartSockets()) return nullptr;
  auto service = std::make_unique<CRegister>();
  ServerConfig& config = service->configuration();
  config.addr = "127.0.0.1";
  config.admin = "127.0.0.1:0";
  config.admin_address.host = "127.0.0.1";
  config.admin_address.port = 0;
  if (!service->Listen()) return nullptr;
  return service;
}

// Runs the controller's loop on a thread of its own while it lives; the
// test touches the controller only once it is gone.
class LoopThread {
 public:
  explicit LoopThread(CRegister* service)
      : thread_([this, service] {
          while (!stop_) service->RunLoopPass();
        }) {}
  ~LoopThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens `watcher` while the loop runs, and reads its snapshot.
bool OpenWatching(CRegister* service, WatchClient* watcher) {
  LoopThread loop(service);
  WatchEvent snapshot;
  return watcher->Open(service->admin_port()) && watcher->status() == 200 &&
         watcher->NextEvent(&snapshot) && snapshot.name == "snapshot";
}

TEST(RegistryWatch, AClientThatLeavesIsForgottenAtOnce) {
  test_support::LogCapture log;
  const std::unique_ptr<CRegister> service = ListeningService();
  ASSERT_NE(service, nullptr);
  WatchClient staying;
  WatchClient leaving;
  ASSERT_TRUE(OpenWatching(service.get(), &staying));
  ASSERT_TRUE(OpenWatching(service.get(), &leaving));
  ASSERT_EQ(service->watch()->watchers(), 2u);
  leaving.Close();
  EXPECT_TRUE(test_support::PumpUntil([&] { service->RunLoopPass(); },
                                      [&] { return service->watch()->watchers() == 1; }));
}

TEST(RegistryWatch, AControllerDestroyedWithWatchersClosesTheirStreams) {
  test_support::LogCapture log;
  std::unique_ptr<CRegister> service = ListeningService();
  ASSERT_NE(service, nullptr);
  WatchClient watchers[3];
  for (WatchClient& watcher : watchers) ASSERT_TRUE(OpenWatching(service.get(), &watcher));
  ASSERT_EQ(service->watch()->watchers(), 3u);
  service.reset();
  for (WatchClient& watcher : watchers) EXPECT_TRUE(watcher.WaitForClose());
}

}  // namespace
