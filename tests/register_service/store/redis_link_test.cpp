#include "redis_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link_test_support.h"
#include "network/network.h"
#include "redis_process.h"

namespace {

using store_test::DirectTo;
using store_test::Pump;
using store_test::RecordingListener;
using test_support::RedisCall;
using test_support::RedisOptions;
using test_support::RedisProcess;
using Clock = std::chrono::steady_clock;

constexpr char kChannel[] = "register:changes";

// Every byte value, NULs included, many times over.
std::string BinaryValue(size_t size) {
  std::string value(size, '\0');
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return value;
}

class RedisLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start()); }

  // A link to the test's server, up.
  std::unique_ptr<CRedisLink> UpLink(RedisLinkOptions options) {
    auto link = std::make_unique<CRedisLink>(&engine_, std::move(options), kChannel, &listener_);
    link->Start();
    EXPECT_TRUE(Pump(engine_, [&] { return link->up(); })) << Downs();
    return link;
  }
  std::string Downs() const {
    std::string all;
    for (const std::string& reason : listener_.downs) all += reason + "; ";
    return all;
  }

  CNetWork engine_;
  RedisProcess redis_;
  RecordingListener listener_;
};

TEST_F(RedisLinkTest, PipelinedCommandsAreAnsweredInOrderBinarySafe) {
  auto link = UpLink(DirectTo(redis_.port()));
  EXPECT_EQ(link->current_server(), "127.0.0.1:" + std::to_string(redis_.port()));
  EXPECT_EQ(listener_.ups, 1);

  constexpr int kKeys = 500;
  const std::string big = BinaryValue(size_t{1} << 20);
  std::vector<std::string> order;
  std::vector<RedisReply> replies;
  auto record = [&](std::string tag) {
    return [&, tag](const RedisReply& reply) {
      order.push_back(tag);
      replies.push_back(reply);
    };
  };
  // Keys and values with NUL bytes; all queued before the loop runs once,
  // so all are in flight together.
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = std::string("k\0", 2) + std::to_string(i);
    const std::string value = std::string("v\0\r\n", 4) + std::to_string(i);
    ASSERT_TRUE(link->Command({"SET", key, value}, record("set" + std::to_string(i))));
  }
  ASSERT_TRUE(link->Command({"SET", "big", big}, record("setbig")));
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(link->Command({"GET", std::string("k\0", 2) + std::to_string(i)},
                              record("get" + std::to_string(i))));
  }
  ASSERT_TRUE(link->Command({"GET", "big"}, record("getbig")));
  EXPECT_EQ(link->outstanding(), size_t{2 * kKeys + 2});

  ASSERT_TRUE(Pump(engine_, [&] { return order.size() == size_t{2 * kKeys + 2}; }));
  EXPECT_EQ(link->outstanding(), 0u);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(order[static_cast<size_t>(i)], "set" + std::to_string(i));
    EXPECT_EQ(replies[static_cast<size_t>(i)].kind, RedisReply::Kind::kStatus);
    EXPECT_EQ(replies[static_cast<size_t>(i)].text, "OK");
    const size_t get = static_cast<size_t>(kKeys + 1 + i);
    EXPECT_EQ(order[get], "get" + std::to_string(i));
    EXPECT_EQ(replies[get].kind, RedisReply::Kind::kString);
    EXPECT_EQ(replies[get].text, std::string("v\0\r\n", 4) + std::to_string(i));
  }
  EXPECT_EQ(order[kKeys], "setbig");
  EXPECT_EQ(order.back(), "getbig");
  EXPECT_TRUE(replies.back().text == big) << "the 1 MiB value came back changed";
  // What Redis holds is the very bytes, as another client reads them.
  EXPECT_TRUE(RedisCall(redis_.port(), {"GET", "big"}).text == big);
  EXPECT_EQ(RedisCall(redis_.port(), {"STRLEN", std::string("k\0", 2) + "7"}).integer, 5);
}

// A batch reaches Redis in one piece: a transaction, its replies each to
// its own callback; errors are replies like any other.
TEST_F(RedisLinkTest, BatchesAndErrorRepliesKeepTheirOrder) {
  auto link = UpLink(DirectTo(redis_.port()));
  std::vector<std::string> seen;
  auto note = [&](const RedisReply& reply) {
    std::string text = reply.is_error() ? "error:" + reply.text.substr(0, 3) : reply.text;
    if (reply.kind == RedisReply::Kind::kArray) {
      text = "array";
      for (const RedisReply& element : reply.elements)
        text += ":" + std::to_string(element.integer);
    }
    if (reply.kind == RedisReply::Kind::kInteger) text = std::to_string(reply.integer);
    seen.push_back(text);
  };
  std::vector<RedisCommand> batch;
  batch.push_back({{"MULTI"}, note});
  batch.push_back({{"INCR", "n"}, note});
  batch.push_back({{"INCRBY", "n", "41"}, note});
  batch.push_back({{"EXEC"}, note});
  batch.push_back({{"NOSUCHCOMMAND"}, note});
  batch.push_back({{"INCR", "n"}, note});
  ASSERT_TRUE(link->Commands(std::move(batch)));
  EXPECT_EQ(link->outstanding(), 6u);
  ASSERT_TRUE(Pump(engine_, [&] { return seen.size() == 6; }));
  const std::vector<std::string> expected = {"OK",         "QUEUED",    "QUEUED",
                                             "array:1:42", "error:ERR", "43"};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(link->up());
}

TEST_F(RedisLinkTest, ChannelMessagesArriveInOrder) {
  auto link = UpLink(DirectTo(redis_.port()));
  const std::vector<std::string> payloads = {"first", std::string("with\0nul", 8),
                                             BinaryValue(100000), "last"};
  for (const std::string& payload : payloads) {
    EXPECT_EQ(RedisCall(redis_.port(), {"PUBLISH", "other-channel", "not ours"}).integer, 0);
    EXPECT_EQ(RedisCall(redis_.port(), {"PUBLISH", kChannel, payload}).integer, 1);
  }
  ASSERT_TRUE(Pump(engine_, [&] { return listener_.messages.size() >= payloads.size(); }));
  EXPECT_TRUE(listener_.messages == payloads);
  // The command connection is not taken up by the subscription.
  bool answered = false;
  ASSERT_TRUE(link->Command({"PUBLISH", kChannel, "own"}, [&](const RedisReply& reply) {
    answered = reply.kind == RedisReply::Kind::kInteger && reply.integer == 1;
  }));
  ASSERT_TRUE(Pump(engine_, [&] { return answered && listener_.messages.size() == 5; }));
  EXPECT_EQ(listener_.messages.back(), "own");
}

// The password opens the link; a wrong one or none keeps it down, with the
// server's refusal as the reason and never the password itself.
TEST(RedisLinkAuth, PasswordsRightWrongAndMissing) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start(RedisOptions{"s3cret-word", 0}));
  struct AuthCase {
    const char* label;
    std::string password;
    bool comes_up;
    const char* reason_part;
  };
  const std::vector<AuthCase> cases = {
      {"right password", "s3cret-word", true, ""},
      {"wrong password", "not-the-word", false, "AUTH refused"},
      {"no password", "", false, "NOAUTH"},
  };
  for (const AuthCase& c : cases) {
    CNetWork engine;
    RecordingListener listener;
    CRedisLink link(&engine, DirectTo(redis.port(), c.password), kChannel, &listener);
    link.Start();
    if (c.comes_up) {
      ASSERT_TRUE(Pump(engine, [&] { return link.up(); })) << c.label;
      bool set = false;
      ASSERT_TRUE(
          link.Command({"SET", "a", "1"}, [&](const RedisReply& r) { set = !r.is_error(); }));
      ASSERT_TRUE(Pump(engine, [&] { return set; })) << c.label;
      EXPECT_TRUE(listener.downs.empty()) << c.label;
      continue;
    }
    ASSERT_TRUE(Pump(engine, [&] { return !listener.downs.empty(); })) << c.label;
    EXPECT_FALSE(link.up()) << c.label;
    EXPECT_EQ(listener.ups, 0) << c.label;
    EXPECT_NE(listener.downs[0].find(c.reason_part), std::string::npos)
        << c.label << ": " << listener.downs[0];
    if (!c.password.empty()) {
      EXPECT_EQ(listener.downs[0].find(c.password), std::string::npos) << c.label;
    }
    EXPECT_FALSE(link.Command({"PING"}, [](const RedisReply&) { ADD_FAILURE(); })) << c.label;
  }
}

TEST_F(RedisLinkTest, CommandsGoToTheSelectedDatabase) {
  auto link = UpLink(DirectTo(redis_.port(), "", 3));
  bool done = false;
  ASSERT_TRUE(link->Command({"SET", "where", "three"}, [&](const RedisReply&) { done = true; }));
  ASSERT_TRUE(Pump(engine_, [&] { return done; }));
  EXPECT_EQ(RedisCall(redis_.port(), {"EXISTS", "where"}).integer, 0);
  const RedisReply in_three = RedisCall(
      redis_.port(),
      {"EVAL", "redis.call('SELECT', 3) return redis.call('GET', KEYS[1])", "1", "where"});
  EXPECT_EQ(in_three.text, "three");
}

// Killed with commands outstanding: each callback is told once, the
// listener once however many attempts fail, and the link is back soon
// after Redis is.
TEST_F(RedisLinkTest, KilledRedisFailsEveryCallbackOnceAndComesBack) {
  auto link = UpLink(DirectTo(redis_.port()));
  constexpr int kWaiting = 50;
  std::vector<int> calls(kWaiting, 0);
  std::vector<std::string> texts(kWaiting);
  // The first blocks Redis's answers to this connection; the rest wait behind it.
  ASSERT_TRUE(link->Command({"BLPOP", "never", "0"}, [&](const RedisReply& reply) {
    calls[0] += 1;
    texts[0] = reply.text;
  }));
  for (int i = 1; i < kWaiting; ++i) {
    ASSERT_TRUE(link->Command({"PING"}, [&, i](const RedisReply& reply) {
      calls[static_cast<size_t>(i)] += 1;
      texts[static_cast<size_t>(i)] = reply.is_error() ? reply.text : "not an error";
      // Refused at once while down: the store keeps its own queue.
      EXPECT_FALSE(link->Command({"PING"}, [](const RedisReply&) { ADD_FAILURE(); }));
    }));
  }
  // Until Redis has seen the BLPOP, the PINGs behind it may be answered.
  ASSERT_TRUE(Pump(engine_, [&] {
    return RedisCall(redis_.port(), {"CLIENT", "LIST"}).text.find("cmd=blpop") != std::string::npos;
  }));
  redis_.Kill();
  ASSERT_TRUE(Pump(engine_, [&] { return !listener_.downs.empty(); }));
  EXPECT_FALSE(link->up());
  EXPECT_EQ(link->current_server(), "");
  EXPECT_EQ(link->outstanding(), 0u);
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(calls[static_cast<size_t>(i)], 1) << "callback " << i;
    EXPECT_EQ(texts[static_cast<size_t>(i)], "link lost") << "callback " << i;
  }
  // Attempts fail while it is away (at least the first few retries pass).
  ASSERT_FALSE(Pump(
      engine_, [&] { return link->up(); }, std::chrono::milliseconds(700)));

  ASSERT_TRUE(redis_.Restart());
  const Clock::time_point back = Clock::now();
  ASSERT_TRUE(Pump(
      engine_, [&] { return link->up(); }, std::chrono::milliseconds(20000)));
  // The delays are capped at 5 s, and here they had not grown near it.
  EXPECT_LT(Clock::now() - back, std::chrono::milliseconds(CRedisLink::kLastRetryMs + 3000));
  EXPECT_EQ(listener_.downs.size(), 1u);
  EXPECT_EQ(listener_.ups, 2);
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)], 1);
  bool answered = false;
  ASSERT_TRUE(link->Command({"PING"}, [&](const RedisReply& r) { answered = r.text == "PONG"; }));
  ASSERT_TRUE(Pump(engine_, [&] { return answered; }));
}

// A Redis that sleeps for 2 s holds only its own replies: the loop goes
// on, a timer on it keeps firing, and the link stays up.
TEST_F(RedisLinkTest, SlowRedisDoesNotHoldTheLoop) {
  auto link = UpLink(DirectTo(redis_.port()));
  struct Ticks {
    int count = 0;
    static void On(void* owner, int32_t, float) { static_cast<Ticks*>(owner)->count += 1; }
  } ticks;
  const int timer = engine_.CreateTimer(20, &Ticks::On, &ticks);
  ASSERT_GT(timer, 0);
  bool slept = false;
  bool ponged = false;
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(
      link->Command({"DEBUG", "SLEEP", "2"}, [&](const RedisReply& r) { slept = !r.is_error(); }));
  ASSERT_TRUE(link->Command({"PING"}, [&](const RedisReply& r) { ponged = r.text == "PONG"; }));
  ASSERT_TRUE(Pump(engine_, [&] { return ponged; }));
  const auto took = Clock::now() - sent;
  EXPECT_TRUE(slept);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  // 2 s of 20 ms ticks is 100; a loop held by the sleep would see one or two.
  EXPECT_GT(ticks.count, 30);
  EXPECT_TRUE(link->up());
  EXPECT_TRUE(listener_.downs.empty());
  engine_.DeleteTimer(timer);
}

// A Redis that stops answering without closing (stopped, not killed) is a
// loss once replies are overdue, whether a command waits or the link is
// idle (its keep-alive goes unanswered); it comes back when Redis does.
TEST_F(RedisLinkTest, ASilentRedisIsALossBusyOrIdle) {
  auto link = UpLink(DirectTo(redis_.port()));
  for (const bool busy : {true, false}) {
    const size_t downs = listener_.downs.size();
    redis_.Freeze();
    std::string text;
    if (busy) {
      ASSERT_TRUE(link->Command({"PING"}, [&](const RedisReply& r) { text = r.text; }));
    }
    const Clock::time_point frozen = Clock::now();
    ASSERT_TRUE(Pump(
        engine_, [&] { return listener_.downs.size() > downs; }, std::chrono::milliseconds(30000)))
        << (busy ? "busy" : "idle");
    const auto took = Clock::now() - frozen;
    EXPECT_GE(took, std::chrono::milliseconds(CRedisLink::kReplyTimeoutMs - 200));
    // Well inside the keep-alive and the time-out, with room for a slow host.
    EXPECT_LT(took, std::chrono::milliseconds(CRedisLink::kKeepAliveMs +
                                              CRedisLink::kReplyTimeoutMs + 5000));
    if (busy) {
      EXPECT_EQ(text, "link lost");
    }
    EXPECT_NE(listener_.downs.back().find("no reply"), std::string::npos) << listener_.downs.back();
    redis_.Thaw();
    ASSERT_TRUE(Pump(
        engine_, [&] { return link->up(); }, std::chrono::milliseconds(20000)));
  }
  // The keep-alives of an idle link are not the caller's.
  EXPECT_EQ(link->outstanding(), 0u);
}

// A reply past the link's bound is a protocol error, not a crash: the
// command is failed and the link comes back; smaller replies pass.
TEST_F(RedisLinkTest, OversizedReplyIsALossNotACrash) {
  auto link = UpLink(DirectTo(redis_.port()));
  const std::string make = "redis.call('SET', KEYS[1], string.rep('x', tonumber(ARGV[1])))";
  const size_t over = CRedisLink::kMaxReplyBytes + 1024;
  ASSERT_FALSE(
      RedisCall(redis_.port(), {"EVAL", make, "1", "huge", std::to_string(over)}).is_error());
  std::string text;
  ASSERT_TRUE(link->Command({"GET", "huge"}, [&](const RedisReply& r) { text = r.text; }));
  ASSERT_TRUE(Pump(
      engine_, [&] { return !listener_.downs.empty(); }, std::chrono::milliseconds(30000)));
  EXPECT_EQ(text, "link lost");
  EXPECT_NE(listener_.downs[0].find("larger than"), std::string::npos) << listener_.downs[0];
  ASSERT_TRUE(Pump(
      engine_, [&] { return link->up(); }, std::chrono::milliseconds(20000)));
  size_t length = 0;
  ASSERT_TRUE(link->Command({"STRLEN", "huge"},
                            [&](const RedisReply& r) { length = static_cast<size_t>(r.integer); }));
  ASSERT_TRUE(Pump(engine_, [&] { return length != 0; }));
  EXPECT_EQ(length, over);
}

// Going away with commands outstanding calls none of them; refusing before
// the link is up calls none either.
TEST_F(RedisLinkTest, NoCallbackBeforeUpOrAfterTheEnd) {
  auto link = std::make_unique<CRedisLink>(&engine_, DirectTo(redis_.port()), kChannel, &listener_);
  EXPECT_FALSE(link->Command({"PING"}, [](const RedisReply&) { ADD_FAILURE(); }));
  link->Start();
  EXPECT_FALSE(link->up());
  ASSERT_TRUE(Pump(engine_, [&] { return link->up(); }));
  EXPECT_TRUE(link->Command({"BLPOP", "never", "0"}, [](const RedisReply&) { ADD_FAILURE(); }));
  EXPECT_EQ(link->outstanding(), 1u);
  link.reset();
  // Its connections are gone from Redis too.
  EXPECT_TRUE(Pump(engine_, [&] {
    return RedisCall(redis_.port(), {"CLIENT", "LIST"}).text.find("cmd=blpop") == std::string::npos;
  }));
  EXPECT_TRUE(listener_.downs.empty());
}

TEST_F(RedisLinkTest, DownWhenRedisIsAbsentAtStartThenUpWhenItComes) {
  const int port = redis_.port();
  redis_.Kill();
  CRedisLink link(&engine_, DirectTo(port), kChannel, &listener_);
  link.Start();
  ASSERT_TRUE(Pump(engine_, [&] { return !listener_.downs.empty(); }));
  EXPECT_NE(listener_.downs[0].find("cannot connect"), std::string::npos) << listener_.downs[0];
  ASSERT_TRUE(redis_.Restart());
  ASSERT_TRUE(Pump(
      engine_, [&] { return link.up(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(listener_.downs.size(), 1u);
  EXPECT_EQ(listener_.ups, 1);
}

// Either connection ending is a loss of the link: each is cut by Redis in
// turn, and each time the link is told once and comes back.
TEST_F(RedisLinkTest, EitherConnectionCutIsALossAndTheLinkReturns) {
  auto link = UpLink(DirectTo(redis_.port()));
  const std::vector<std::string> kinds = {"pubsub", "normal"};
  for (size_t i = 0; i < kinds.size(); ++i) {
    const RedisReply killed = RedisCall(redis_.port(), {"CLIENT", "KILL", "TYPE", kinds[i]});
    // The helper's own connection is normal too, and is spared as the caller.
    EXPECT_EQ(killed.integer, 1) << kinds[i];
    ASSERT_TRUE(Pump(engine_, [&] { return listener_.downs.size() == i + 1; })) << kinds[i];
    EXPECT_NE(listener_.downs[i].find("closed"), std::string::npos) << listener_.downs[i];
    ASSERT_TRUE(Pump(engine_, [&] { return link->up(); })) << kinds[i];
    EXPECT_EQ(listener_.ups, static_cast<int>(i) + 2);
  }
  // Subscribed again: messages still arrive.
  EXPECT_EQ(RedisCall(redis_.port(), {"PUBLISH", kChannel, "again"}).integer, 1);
  ASSERT_TRUE(Pump(engine_, [&] { return !listener_.messages.empty(); }));
}

// What waits for a reply is bounded in bytes: a command that would pass the
// bound is refused (its callback never called) and accepted once the
// replies before it are in.
TEST_F(RedisLinkTest, OutstandingBytesAreBounded) {
  auto link = UpLink(DirectTo(redis_.port()));
  const std::string third(CRedisLink::kMaxOutstandingBytes / 3, 'x');
  int answered = 0;
  auto count = [&](const RedisReply&) { answered += 1; };
  // Held behind a blocked command, so that nothing is answered meanwhile.
  ASSERT_TRUE(link->Command({"BLPOP", "gate", "0"}, count));
  ASSERT_TRUE(link->Command({"SET", "a", third}, count));
  ASSERT_TRUE(link->Command({"SET", "b", third}, count));
  EXPECT_FALSE(link->Command({"SET", "c", third + third}, [](const RedisReply&) {
    ADD_FAILURE() << "a refused command was called";
  }));
  EXPECT_EQ(link->outstanding(), 3u);
  EXPECT_EQ(RedisCall(redis_.port(), {"LPUSH", "gate", "open"}).integer, 1);
  ASSERT_TRUE(Pump(engine_, [&] { return answered == 3; }));
  ASSERT_TRUE(link->Command({"SET", "c", third + third}, count));
  ASSERT_TRUE(Pump(engine_, [&] { return answered == 4; }));
  EXPECT_TRUE(link->up());
}

}  // namespace
