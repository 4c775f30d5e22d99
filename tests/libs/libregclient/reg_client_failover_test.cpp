// CRegClient and CAdminClient with two instances of the built service:
// when the one a client uses is killed, the next call succeeds on the other
// and stays there; when both are gone, the error names both. A peer that
// accepts and never answers moves it on after the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "admin_client.h"
#include "reg_client.h"
#include "service_instances.h"
#include "state_json.h"
#include "test_support.h"

namespace {

using regclient::CRegClient;
using regclient::ErrorKind;
using regclient_test::ServiceInstance;

std::string Report(const std::string& name, const std::string& state) {
  regclient::StateReport report;
  report.server = name;
  report.addr = "10.0.0.7";
  report.port = 7001;
  report.state = state;
  report.time = 1767225600;
  return regclient::WriteStateReport(report);
}

TEST(RegClientFailover, AKilledInstanceIsLeftForTheOtherUntilBothAreGone) {
  ServiceInstance first;
  ServiceInstance second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  CRegClient client({first.endpoint(), second.endpoint()});

  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(Report("zone1", "OPEN"), &res)) << client.error().text;
  EXPECT_EQ(res, 1u);
  EXPECT_EQ(client.endpoint().port, first.port());
  EXPECT_EQ(first.Lookup("zone1").result, 1);
  EXPECT_EQ(second.Lookup("zone1").des, "server not found");

  // The client still holds its connection to the first: the call finds it
  // dead and is made again on the second.
  first.Kill();
  ASSERT_TRUE(client.SetState(Report("zone1", "OPEN"), &res)) << client.error().text;
  EXPECT_EQ(client.endpoint().port, second.port());
  EXPECT_EQ(second.Lookup("zone1").result, 1);
  std::string text;
  regclient::LookupAnswer answer;
  ASSERT_TRUE(client.GetState("zone1", &text, &answer)) << client.error().text;
  EXPECT_EQ(answer.addr, "10.0.0.7");
  EXPECT_EQ(client.endpoint().port, second.port());

  second.Kill();
  EXPECT_FALSE(client.GetState("zone1", &text));
  EXPECT_EQ(client.error().kind, ErrorKind::kConnectionRefused);
  const std::string first_peer = "127.0.0.1:" + std::to_string(first.port());
  const std::string second_peer = "127.0.0.1:" + std::to_string(second.port());
  // It began on the second, where it stood, whose connection it found
  // dead (closed or reset, as the system tells it), then tried the first.
  const std::string& text_all = client.error().text;
  const std::string lead = "all 2 endpoints failed: ";
  const std::string last = "; connection refused by " + first_peer;
  EXPECT_EQ(text_all.rfind(lead, 0), 0u) << text_all;
  EXPECT_NE(text_all.find(second_peer), std::string::npos) << text_all;
  ASSERT_GE(text_all.size(), last.size());
  EXPECT_EQ(text_all.substr(text_all.size() - last.size()), last) << text_all;
  // Without a connection to find dead, both are refused at once.
  EXPECT_FALSE(client.GetState("zone1", &text));
  EXPECT_EQ(client.error().text, lead + "connection refused by " + second_peer + last);
}

TEST(RegClientFailover, APeerThatNeverAnswersIsLeftAfterTheTimeOut) {
  // Its connections complete in the system's backlog and are never read.
  const test_support::LoopbackSocket silent = test_support::OpenLoopbackSocket(4);
  ASSERT_NE(silent.port, -1);
  ServiceInstance instance;
  ASSERT_TRUE(instance.Start());
  constexpr std::chrono::milliseconds kTimeout{2000};
  CRegClient client({{"127.0.0.1", silent.port}, instance.endpoint()}, kTimeout);

  const auto before = std::chrono::steady_clock::now();
  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(Report("zone2", "OPEN"), &res)) << client.error().text;
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, kTimeout);
  EXPECT_EQ(client.endpoint().port, instance.port());
  EXPECT_EQ(instance.Lookup("zone2").result, 1);

  // It stays on the instance that answered: the next call does not wait.
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.SetState(Report("zone2", "OPEN"), &res)) << client.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - again, kTimeout);
  test_support::CloseSocket(silent.handle);
}

TEST(AdminClientFailover, AnyAnswerKeepsTheInstanceAndAKilledOneIsLeft) {
  ServiceInstance first;
  ServiceInstance second;
  ASSERT_TRUE(first.StartWithAdmin());
  ASSERT_TRUE(second.StartWithAdmin());
  // Short time-outs: a failure on a loaded machine shows in seconds.
  regclient::CAdminClient admin({first.admin_endpoint(), second.admin_endpoint()}, "",
                                std::chrono::seconds(2), std::chrono::seconds(2));
  regclient::HttpResponse response;
  // A 404 is the instance's answer, not a failure of the way to it.
  ASSERT_TRUE(admin.GetServer("zone3", &response)) << admin.error().text;
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(admin.endpoint().port, first.admin_endpoint().port);

  CRegClient peer({second.endpoint()});
  uint32_t res = 0;
  ASSERT_TRUE(peer.SetState(Report("zone3", "OPEN"), &res)) << peer.error().text;
  first.Kill();
  ASSERT_TRUE(admin.GetServer("zone3", &response)) << admin.error().text;
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"server\":\"zone3\""), std::string::npos) << response.body;
  EXPECT_EQ(admin.endpoint().port, second.admin_endpoint().port);

  second.Kill();
  EXPECT_FALSE(admin.Metrics(&response));
  EXPECT_EQ(admin.error().kind, ErrorKind::kConnectionRefused) << admin.error().text;
  const std::string& text = admin.error().text;
  EXPECT_EQ(text.rfind("all 2 endpoints failed: ", 0), 0u) << text;
  for (const ServiceInstance* instance : {&first, &second})
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(instance->admin_endpoint().port)),
              std::string::npos)
        << text;
}

}  // namespace
