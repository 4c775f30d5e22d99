#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_test_support.h"
#include "network/network.h"
#include "redis_link.h"
#include "scripted_redis.h"

namespace {

using store_test::DirectTo;
using store_test::Pump;
using store_test::RecordingListener;
using store_test::ScriptedRedis;

constexpr char kChannel[] = "register:changes";

// An integer inside `depth` arrays of one element.
std::string Nested(int depth) {
  std::string wire;
  for (int i = 0; i < depth; ++i) wire += "*1\r\n";
  return wire + ":1\r\n";
}

// On a subscribed connection a message may come between the keep-alive and
// its answer: it is a message (to the listener), the answer still the
// answer, and the link stays up.
TEST(RedisLinkScripted, AMessageBeforeAKeepAliveAnswerIsAMessage) {
  ScriptedRedis redis([](const std::vector<std::string>& argv, bool subscribed) {
    if (subscribed && argv[0] == "PING") {
      return ScriptedRedis::Array({ScriptedRedis::Bulk("message"), ScriptedRedis::Bulk(kChannel),
                                   ScriptedRedis::Bulk("between")}) +
             ScriptedRedis::Array({ScriptedRedis::Bulk("pong"), ScriptedRedis::Bulk("")});
    }
    return ScriptedRedis::Usual(argv);
  });
  ASSERT_GT(redis.port(), 0);
  CNetWork engine;
  RecordingListener listener;
  CRedisLink link(&engine, DirectTo(redis.port()), kChannel, &listener);
  link.Start();
  ASSERT_TRUE(Pump(engine, [&] { return link.up(); }));
  // Two keep-alives: the first answer was taken as an answer, not a message.
  ASSERT_TRUE(Pump(engine, [&] { return listener.messages.size() >= 2; }));
  EXPECT_EQ(listener.messages[0], "between");
  EXPECT_EQ(listener.messages[1], "between");
  EXPECT_TRUE(listener.downs.empty()) << listener.downs[0];
  EXPECT_TRUE(link.up());
}

// Bytes that break the protocol, or a reply nobody asked for, end the link:
// the waiting command is failed once and the reason says what happened.
TEST(RedisLinkScripted, GarbledOrSurplusRepliesAreALoss) {
  struct FaultCase {
    const char* label;
    std::string reply;
    const char* reason_part;
  };
  const std::vector<FaultCase> cases = {
      {"garbled", "?what is this\r\n", "protocol error"},
      {"one reply too many", "+one\r\n+two\r\n", "unexpected reply"},
      {"nested deeper than the reader goes", Nested(10), "protocol error"},
  };
  for (const FaultCase& c : cases) {
    ScriptedRedis redis([&](const std::vector<std::string>& argv, bool) {
      if (argv[0] == "GET") return c.reply;
      return ScriptedRedis::Usual(argv);
    });
    ASSERT_GT(redis.port(), 0);
    CNetWork engine;
    RecordingListener listener;
    CRedisLink link(&engine, DirectTo(redis.port()), kChannel, &listener);
    link.Start();
    ASSERT_TRUE(Pump(engine, [&] { return link.up(); })) << c.label;
    int calls = 0;
    std::string text;
    ASSERT_TRUE(link.Command({"GET", "k"}, [&](const RedisReply& r) {
      calls += 1;
      text = r.text;
    }));
    ASSERT_TRUE(Pump(engine, [&] { return !listener.downs.empty(); })) << c.label;
    EXPECT_EQ(calls, 1) << c.label;
    if (c.reply.rfind("+one", 0) == 0) {
      EXPECT_EQ(text, "one") << c.label;  // the first was its answer
    } else {
      EXPECT_EQ(text, "link lost") << c.label;
    }
    EXPECT_NE(listener.downs[0].find(c.reason_part), std::string::npos)
        << c.label << ": " << listener.downs[0];
    // The stand-in answers again: the link returns.
    ASSERT_TRUE(Pump(engine, [&] { return link.up(); })) << c.label;
  }
}

}  // namespace
