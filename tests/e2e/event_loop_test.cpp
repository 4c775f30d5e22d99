// The service with "loop=event": it waits in the event loop instead of
// polling, answers at once, and costs next to nothing when idle.
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_clients.h"
#include "reg_client.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::ServiceProcess;

class EventLoopService : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test_support::FreePort();
    ASSERT_TRUE(service_.StartListening(port_, "loop=event\n")) << service_.Stdout();
  }
  test_support::TempDir dir_;
  ServiceProcess service_{dir_.path()};
  int port_ = 0;
};

TEST_F(EventLoopService, AnswersReportsAndLookups) {
  regclient::CRegClient client("127.0.0.1", port_);
  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(
      R"({"server":"zone1","addr":"10.0.0.7","port":7001,"state":"OPEN","time":1})", &res))
      << client.error().text;
  EXPECT_EQ(res, 1u);
  std::string answer;
  ASSERT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
  EXPECT_EQ(answer,
            "{\"addr\":\"10.0.0.7\",\"port\":7001,\"result\":1,\"server\":\"zone1\","
            "\"state\":\"OPEN\"}\n");
  ASSERT_TRUE(client.GetState("nobody", &answer)) << client.error().text;
  EXPECT_EQ(answer, "{\"des\":\"server not found\",\"result\":0}\n");
}

TEST_F(EventLoopService, AnIdleServiceDoesNotSpin) {
  const long before = test_support::CpuTimeMs(service_.pid());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    usleep(50 * 1000);
  }
  const long used_ms = test_support::CpuTimeMs(service_.pid()) - before;
  // A spinning loop burns a whole second; an idle one next to nothing.
  EXPECT_LT(used_ms, 200) << "CPU milliseconds in one idle second: " << used_ms;
}

}  // namespace
