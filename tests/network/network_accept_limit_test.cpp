// Descriptor exhaustion on accept: the listener rests instead of retrying on
// every loop pass, logs one line, and accepts again once descriptors are
// back. The test lowers its own descriptor limit and fills it, restoring both
// at the end.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "network_test_util.h"

namespace {

using network_test::CountLines;
using network_test::Pass;
using network_test::Recorder;
using test_support::LogCapture;
using test_support::PumpUntil;

constexpr int kPendingClients = 3;

int g_libevent_warnings = 0;
void CountLibeventLine(int /*severity*/, const char* /*message*/) { ++g_libevent_warnings; }

// Lowers the soft descriptor limit a little above what is open and takes
// every descriptor left; gives them back on request and at the end.
class DescriptorFiller {
 public:
  DescriptorFiller() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int highest = dup(0);
    close(highest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 32);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = dup(0);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorFiller() {
    Release(taken_.size());
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void Release(size_t count) {
    for (; count > 0 && !taken_.empty(); --count) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  bool Full() const { return dup(0) < 0 && errno == EMFILE; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

std::string PausedLine(int port) {
  return "ERROR, (NetWork::on_accept_error) accept failed, listener paused! listener address "
         "127.0.0.1:" +
         std::to_string(port) + " error:" + std::strerror(EMFILE);
}

class AcceptLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_set_log_callback(&CountLibeventLine);
    g_libevent_warnings = 0;
    listener_id_ = network_test::StartLoopback(engine_, recorder_);
    port_ = engine_.GetServerPort(listener_id_);
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    event_set_log_callback(nullptr);
  }
  // Connects before the descriptors run out: the kernel completes the
  // handshake and the connection waits in the listen backlog.
  void ConnectClients(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = network_test::ConnectClient("127.0.0.1", port_);
      ASSERT_GE(fd, 0);
      clients_.push_back(fd);
    }
  }
  // Blocking loop passes for a while: a listener retrying at every pass
  // would make each one return at once.
  int BlockingPasses(std::chrono::milliseconds duration) {
    int passes = 0;
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
      engine_.Dispatch(false);
      ++passes;
    }
    return passes;
  }

  LogCapture log_;
  CNetWork engine_;
  Recorder recorder_;
  int listener_id_ = 0;
  int port_ = 0;
  std::vector<int> clients_;
};

TEST_F(AcceptLimitTest, RestsWithoutSpinningAndAcceptsAfterTheDelay) {
  ConnectClients(kPendingClients);
  {
    DescriptorFiller filler;
    ASSERT_TRUE(filler.Full());
    const int passes = BlockingPasses(std::chrono::milliseconds(450));
    EXPECT_TRUE(recorder_.accepts.empty());
    EXPECT_LT(passes, 40) << "the loop spun";
    EXPECT_EQ(CountLines(log_, PausedLine(port_)), 1);

    filler.Release(2 * kPendingClients);
    ASSERT_TRUE(PumpUntil(
        Pass(engine_), [&] { return recorder_.accepts.size() == kPendingClients; },
        std::chrono::seconds(3)));
  }
  EXPECT_EQ(CountLines(log_, "ERROR, (NetWork::on_accept_error)"), 1);
  EXPECT_EQ(g_libevent_warnings, 0);
  ASSERT_TRUE(network_test::SendAll(clients_[0], "served"));
  ASSERT_TRUE(PumpUntil(
      Pass(engine_), [&] { return recorder_.Received(recorder_.accepts[0].conn_id) == "served"; }));
}

TEST_F(AcceptLimitTest, AClosingConnectionWakesTheListener) {
  ConnectClients(1);
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return recorder_.accepts.size() == 1; }));
  ConnectClients(kPendingClients);
  {
    DescriptorFiller filler;
    ASSERT_TRUE(PumpUntil([&] { engine_.Dispatch(false); },
                          [&] { return CountLines(log_, PausedLine(port_)) == 1; }));
    ListenerCtx* listener = CNetWorkTestAccess::Listener(engine_, listener_id_);
    ASSERT_NE(listener->accept_paused, 0);
    ASSERT_TRUE(engine_.Close(recorder_.accepts[0].conn_id));
    EXPECT_EQ(listener->accept_paused, 0);
    // Each close frees one descriptor, enough for one accept.
    ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return recorder_.accepts.size() == 2; }));
    filler.Release(2 * kPendingClients);
    ASSERT_TRUE(PumpUntil(
        Pass(engine_), [&] { return recorder_.accepts.size() == 1 + kPendingClients; },
        std::chrono::seconds(3)));
  }
  // One line per run of failures; a run ends with a successful accept.
  EXPECT_LE(CountLines(log_, "ERROR, (NetWork::on_accept_error)"), 3);
  EXPECT_EQ(g_libevent_warnings, 0);
}

}  // namespace
