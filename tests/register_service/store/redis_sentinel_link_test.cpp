#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link_test_support.h"
#include "network/network.h"
#include "redis_link.h"
#include "redis_process.h"

namespace {

using store_test::Pump;
using store_test::RecordingListener;
using test_support::RedisOptions;
using test_support::RedisProcess;
using test_support::SentinelProcess;

constexpr char kGroup[] = "register-group";
constexpr char kChannel[] = "register:changes";

std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

// A link that finds the group's master by asking `sentinels` in turn.
RedisLinkOptions ThroughSentinels(std::vector<RedisEndpoint> sentinels,
                                  const std::string& password = std::string()) {
  RedisLinkOptions options;
  options.servers = std::move(sentinels);
  options.master_name = kGroup;
  options.password = password;
  return options;
}

// A master with one replica, watched by one sentinel.
class SentinelLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(master_.Start(RedisOptions{"pw", 0}));
    ASSERT_TRUE(replica_.Start(RedisOptions{"pw", master_.port()}));
    ASSERT_TRUE(test_support::PumpUntil(
        [] {},
        [&] {
          return replica_.Call({"INFO", "replication"}).text.find("master_link_status:up") !=
                 std::string::npos;
        }));
    ASSERT_TRUE(sentinel_.Start(kGroup, master_.port(), "pw"));
    ASSERT_TRUE(sentinel_.WaitForReplicas(1));
  }

  RedisLinkOptions Options(std::vector<RedisEndpoint> sentinels) const {
    return ThroughSentinels(std::move(sentinels), "pw");
  }
  bool Set(CRedisLink& link, const std::string& key) {
    bool stored = false;
    if (!link.Command({"SET", key, "1"}, [&](const RedisReply& r) { stored = r.text == "OK"; })) {
      return false;
    }
    return Pump(engine_, [&] { return stored; });
  }

  CNetWork engine_;
  RedisProcess master_;
  RedisProcess replica_;
  SentinelProcess sentinel_;
  RecordingListener listener_;
};

// The first sentinel listed is not there: the next one names the master.
// When the master dies the sentinel promotes the replica and the link
// follows it there, telling its listener once.
TEST_F(SentinelLinkTest, FollowsTheMasterThroughAFailover) {
  const int absent = test_support::FreePort();
  CRedisLink link(
      &engine_,
      Options({RedisEndpoint{"127.0.0.1", absent}, RedisEndpoint{"127.0.0.1", sentinel_.port()}}),
      kChannel, &listener_);
  link.Start();
  ASSERT_TRUE(Pump(engine_, [&] { return link.up(); })) << listener_.downs.size();
  EXPECT_EQ(link.current_server(), Local(master_.port()));
  EXPECT_TRUE(listener_.downs.empty());
  ASSERT_TRUE(Set(link, "before"));
  // Replication is asynchronous: the write must have reached the replica
  // before its master dies for the replica to keep it.
  ASSERT_TRUE(test_support::PumpUntil([] {},
                                      [&] {
                                        return replica_.Call({"EXISTS", "before"}).integer == 1;
                                      }));

  master_.Kill();
  ASSERT_TRUE(Pump(engine_, [&] { return !listener_.downs.empty(); }));
  ASSERT_TRUE(Pump(
      engine_, [&] { return link.up(); }, std::chrono::milliseconds(60000)))
      << listener_.downs[0];
  EXPECT_EQ(link.current_server(), Local(replica_.port()));
  EXPECT_EQ(listener_.downs.size(), 1u);
  EXPECT_EQ(listener_.ups, 2);
  // The promoted replica takes writes and has what the master had.
  ASSERT_TRUE(Set(link, "after"));
  EXPECT_EQ(replica_.Call({"EXISTS", "before", "after"}).integer, 2);
  // Messages come from the new master.
  EXPECT_EQ(replica_.Call({"PUBLISH", kChannel, "hello"}).integer, 1);
  ASSERT_TRUE(Pump(engine_, [&] { return !listener_.messages.empty(); }));
  EXPECT_EQ(listener_.messages[0], "hello");
}

// A master switched while it still runs (a manual failover) is announced by
// the sentinel: the link moves without waiting for a write to be refused.
TEST_F(SentinelLinkTest, MovesWhenTheSentinelAnnouncesASwitch) {
  CRedisLink link(&engine_, Options({RedisEndpoint{"127.0.0.1", sentinel_.port()}}), kChannel,
                  &listener_);
  link.Start();
  ASSERT_TRUE(Pump(engine_, [&] { return link.up(); }));
  EXPECT_EQ(link.current_server(), Local(master_.port()));
  // The sentinel takes the order once it has heard from the replica itself.
  ASSERT_TRUE(test_support::PumpUntil(
      [] {},
      [&] {
        return sentinel_.Call({"SENTINEL", "failover", kGroup}).text == "OK";
      },
      std::chrono::milliseconds(30000)));
  ASSERT_TRUE(Pump(
      engine_, [&] { return !listener_.downs.empty(); }, std::chrono::milliseconds(30000)));
  ASSERT_TRUE(Pump(
      engine_, [&] { return link.up() && link.current_server() == Local(replica_.port()); },
      std::chrono::milliseconds(30000)))
      << listener_.downs[0];
  EXPECT_NE(listener_.downs[0].find("master moved from " + Local(master_.port()) + " to " +
                                    Local(replica_.port())),
            std::string::npos)
      << listener_.downs[0];
  ASSERT_TRUE(Set(link, "moved"));
}

// A server that is not the master (here the replica, named by no sentinel:
// the check is the link's own) is refused by ROLE.
TEST(SentinelLinkRole, AReplicaIsNotTakenForTheMaster) {
  RedisProcess master;
  ASSERT_TRUE(master.Start());
  RedisProcess replica;
  ASSERT_TRUE(replica.Start(RedisOptions{"", master.port()}));
  // A real sentinel told to watch the replica as if it were a master.
  SentinelProcess sentinel;
  ASSERT_TRUE(sentinel.Start(kGroup, replica.port()));
  CNetWork engine;
  RecordingListener listener;
  CRedisLink link(&engine, ThroughSentinels({{"127.0.0.1", sentinel.port()}}), kChannel, &listener);
  link.Start();
  ASSERT_TRUE(Pump(engine, [&] { return !listener.downs.empty(); }));
  EXPECT_NE(listener.downs[0].find("ROLE"), std::string::npos) << listener.downs[0];
  EXPECT_FALSE(link.up());
}

// A master demoted behind the sentinel's back answers writes READONLY: the
// caller gets that reply, the link goes to find the master again, ROLE keeps
// it from taking the demoted server, and it is back once that is master
// again.
TEST(SentinelLinkRole, AReadOnlyMasterIsLeftAndTakenBackWhenMasterAgain) {
  RedisProcess master;
  ASSERT_TRUE(master.Start());
  RedisProcess elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  SentinelProcess sentinel;
  ASSERT_TRUE(sentinel.Start(kGroup, master.port()));
  CNetWork engine;
  RecordingListener listener;
  CRedisLink link(&engine, ThroughSentinels({{"127.0.0.1", sentinel.port()}}), kChannel, &listener);
  link.Start();
  ASSERT_TRUE(Pump(engine, [&] { return link.up(); }));

  ASSERT_EQ(master.Call({"REPLICAOF", "127.0.0.1", std::to_string(elsewhere.port())}).text, "OK");
  std::string answer;
  ASSERT_TRUE(link.Command({"SET", "k", "v"}, [&](const RedisReply& r) { answer = r.text; }));
  ASSERT_TRUE(Pump(engine, [&] { return !listener.downs.empty(); }));
  EXPECT_EQ(answer.rfind("READONLY", 0), 0u) << answer;
  EXPECT_NE(listener.downs[0].find("read-only"), std::string::npos) << listener.downs[0];
  // Retries find the same server, which ROLE refuses.
  EXPECT_FALSE(Pump(
      engine, [&] { return link.up(); }, std::chrono::milliseconds(1000)));

  ASSERT_EQ(master.Call({"REPLICAOF", "NO", "ONE"}).text, "OK");
  ASSERT_TRUE(Pump(
      engine, [&] { return link.up(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(link.current_server(), Local(master.port()));
  EXPECT_EQ(listener.downs.size(), 1u);
}

// The sentinel's own connection ending leaves the link up (the master is
// fine); the link watches again once a sentinel answers, and so still hears
// of a switch.
TEST_F(SentinelLinkTest, ASentinelRestartLeavesTheLinkUpAndWatchingAgain) {
  CRedisLink link(&engine_, Options({RedisEndpoint{"127.0.0.1", sentinel_.port()}}), kChannel,
                  &listener_);
  link.Start();
  ASSERT_TRUE(Pump(engine_, [&] { return link.up(); }));
  sentinel_.Kill();
  EXPECT_FALSE(Pump(
      engine_, [&] { return !listener_.downs.empty(); }, std::chrono::milliseconds(1000)));
  EXPECT_TRUE(link.up());
  ASSERT_TRUE(Set(link, "while-no-sentinel"));

  ASSERT_TRUE(sentinel_.Restart());
  ASSERT_TRUE(test_support::PumpUntil(
      [&] { engine_.Dispatch(true); },
      [&] {
        return sentinel_.Call({"SENTINEL", "failover", kGroup}).text == "OK";
      },
      std::chrono::milliseconds(30000)));
  ASSERT_TRUE(Pump(
      engine_, [&] { return link.up() && link.current_server() == Local(replica_.port()); },
      std::chrono::milliseconds(30000)))
      << (listener_.downs.empty() ? std::string("never down") : listener_.downs[0]);
  // Only a sentinel tells of this move: nothing was written to be refused.
  ASSERT_EQ(listener_.downs.size(), 1u);
  EXPECT_NE(listener_.downs[0].find("master moved"), std::string::npos) << listener_.downs[0];
  ASSERT_TRUE(Set(link, "after-the-switch"));
}

}  // namespace
