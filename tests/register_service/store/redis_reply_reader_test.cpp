/*
 * Checks the reader that turns a stream of Redis protocol bytes into replies, by feeding it
 * hand-written wire text. Bytes go in through Feed, and Take is then called until it reports that
 * it needs more, since one piece may complete several replies or none. Replies are compared as the
 * short text Render makes of them. Each reader is built with a byte limit and a value limit: roomy
 * ones where only parsing matters, tight ones where the limits themselves are under test.
 */
#include "redis_reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = RedisReply::Kind;

// A compact rendering of a reply, so that a table can spell out what each
// input must give.
std::string Render(const RedisReply& reply) {
  switch (reply.kind) {
    case Kind::kNil:
      return "nil";
    case Kind::kStatus:
      return "status(" + reply.text + ")";
    case Kind::kError:
      return "error(" + reply.text + ")";
    case Kind::kInteger:
      return "int(" + std::to_string(reply.integer) + ")";
    case Kind::kString:
      return "str(" + reply.text + ")";
    case Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < reply.elements.size(); ++i) {
        if (i > 0) out += ",";
        // Recursion makes nesting visible: an array holding 1 and nil inside another array comes
        // out as [[int(1),nil]].
        out += Render(reply.elements[i]);
      }
      return out + "]";
    }
  }
  // Reached only for a kind outside the cases above. No expected text contains it, so such a reply
  // fails the comparison.
  return "?";
}

constexpr size_t kRoomyBytes = 1 << 20;
constexpr size_t kRoomyValues = 1000;

// Feeds `wire` cut at `cut` and takes every whole reply.
std::vector<std::string> ReadAll(const std::string& wire, size_t cut, bool* failed) {
  CRedisReplyReader reader(kRoomyBytes, kRoomyValues);
  std::vector<std::string> out;
  *failed = false;
  for (const std::string& part : {wire.substr(0, cut), wire.substr(cut)}) {
    // At cut 0 the first part is empty, and at the full length the second is. An empty part is not
    // fed, but Take still runs and must ask for more.
    if (!part.empty() && !reader.Feed(part.data(), part.size())) {
      *failed = true;
      // The replies taken before the failure are still returned.
      return out;
    }
    RedisReply reply;
    for (;;) {
      const CRedisReplyReader::Next next = reader.Take(&reply);
      if (next == CRedisReplyReader::Next::kError) {
        *failed = true;
        return out;
      }
      // Leaves an unfinished reply in the reader, to be completed by the second part.
      if (next == CRedisReplyReader::Next::kNeedMore) break;
      out.push_back(Render(reply));
    }
  }
  return out;
}

struct WireCase {
  const char* label;
  // A std::string, because a wire may contain a NUL. Such rows pass an explicit length, as a plain
  // literal would end at the NUL.
  std::string wire;
  std::vector<std::string> replies;
};

// Every reply kind, cut at every byte: the same replies whatever the cut.
TEST(RedisReplyReader, EveryKindWholeAtEveryCut) {
  const std::vector<WireCase> cases = {
      {"status", "+OK\r\n", {"status(OK)"}},
      {"error", "-ERR wrong\r\n", {"error(ERR wrong)"}},
      {"integer", ":-42\r\n", {"int(-42)"}},
      {"string with NUL", std::string("$3\r\na\0b\r\n", 9), {std::string("str(a\0b)", 8)}},
      {"empty string", "$0\r\n\r\n", {"str()"}},
      {"nil string", "$-1\r\n", {"nil"}},
      {"nil array", "*-1\r\n", {"nil"}},
      {"empty array", "*0\r\n", {"[]"}},
      {"nested", "*3\r\n$1\r\na\r\n*2\r\n:1\r\n$-1\r\n+x\r\n", {"[str(a),[int(1),nil],status(x)]"}},
      {"two in a row", "+A\r\n:7\r\n", {"status(A)", "int(7)"}},
      {"message",
       "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$3\r\np\r\n\r\n",
       {"[str(message),str(ch),str(p\r\n)]"}},
  };
  for (const WireCase& c : cases) {
    // Both ends are included: the 5 bytes of "+OK\r\n" give six runs, cuts 0 to 5.
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      bool failed = false;
      EXPECT_EQ(ReadAll(c.wire, cut, &failed), c.replies) << c.label << " cut at " << cut;
      EXPECT_FALSE(failed) << c.label << " cut at " << cut;
    }
  }
}

TEST(RedisReplyReader, GarbageIsAnErrorThatSticks) {
  CRedisReplyReader reader(kRoomyBytes, kRoomyValues);
  const std::string wire = "+OK\r\n?what\r\n";
  ASSERT_TRUE(reader.Feed(wire.data(), wire.size()));
  RedisReply reply;
  // The good reply and the garbage arrive in one Feed, so the error must wait until the reply
  // ahead of it has been taken.
  EXPECT_EQ(reader.Take(&reply), CRedisReplyReader::Next::kReply);
  EXPECT_EQ(Render(reply), "status(OK)");
  EXPECT_EQ(reader.Take(&reply), CRedisReplyReader::Next::kError);
  EXPECT_FALSE(reader.error().empty());
  // Even a well-formed reply is refused once the stream has failed.
  EXPECT_FALSE(reader.Feed("+OK\r\n", 5));
  EXPECT_EQ(reader.Take(&reply), CRedisReplyReader::Next::kError);
}

// A reply past the bounds is an error, however it is fed; the replies
// before it are whole.
TEST(RedisReplyReader, RepliesPastTheBoundsAreErrors) {
  constexpr size_t kBytes = 1000;
  constexpr size_t kValues = 10;
  struct BoundCase {
    const char* label;
    std::string wire;
    const char* error_part;
  };
  // The second wire never ends its string: a 12-byte header and 990 bytes make 1002, already past
  // 1000. The last announces a billion values but sends 11, so the error cannot wait for the rest.
  const std::vector<BoundCase> cases = {
      {"a string longer than the byte bound", "$5000\r\n" + std::string(5000, 'x') + "\r\n",
       "larger than 1000 bytes"},
      {"a string announced longer, bytes still coming", "$100000000\r\n" + std::string(990, 'x'),
       "larger than 1000 bytes"},
      {"an array of more values",
       "*11\r\n" +
           [] {
             std::string items;
             for (int i = 0; i < 11; ++i) items += ":1\r\n";
             return items;
           }(),
       "more than 10 values"},
      {"an array announcing more values than come",
       "*1000000000\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n"
       ":1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n",
       "more than 10 values"},
  };
  for (const BoundCase& c : cases) {
    CRedisReplyReader reader(kBytes, kValues);
    const std::string wire = "+before\r\n" + c.wire;
    RedisReply reply;
    bool took_before = false;
    bool failed = false;
    // Fed in small pieces, as a socket may deliver it.
    for (size_t at = 0; at < wire.size() && !failed; at += 64) {
      const std::string part = wire.substr(at, 64);
      // Either Feed or Take may be the one to report the failure; both count.
      if (!reader.Feed(part.data(), part.size())) {
        failed = true;
        break;
      }
      for (;;) {
        const CRedisReplyReader::Next next = reader.Take(&reply);
        if (next == CRedisReplyReader::Next::kError) failed = true;
        if (next != CRedisReplyReader::Next::kReply) break;
        // Stays true once set, whatever later replies hold.
        took_before = took_before || Render(reply) == "status(before)";
      }
    }
    EXPECT_TRUE(took_before) << c.label;
    EXPECT_TRUE(failed) << c.label;
    EXPECT_NE(reader.error().find(c.error_part), std::string::npos)
        << c.label << ": " << reader.error();
  }
}

// Values right at the bounds are still replies.
TEST(RedisReplyReader, RepliesAtTheBoundsAreWhole) {
  // Nine integers plus the array itself add up to the limit of 10.
  std::string items = "*9\r\n";
  for (int i = 0; i < 9; ++i) items += ":1\r\n";
  // The header takes 6 bytes and the ending 2, so the wire is 998 bytes against a limit of 1000.
  const std::string text = "$" + std::to_string(990) + "\r\n" + std::string(990, 'y') + "\r\n";
  for (const std::string& wire : {items, text}) {
    CRedisReplyReader reader(1000, 10);
    ASSERT_TRUE(reader.Feed(wire.data(), wire.size()));
    RedisReply reply;
    EXPECT_EQ(reader.Take(&reply), CRedisReplyReader::Next::kReply) << reader.error();
    // The bound counts each reply on its own.
    ASSERT_TRUE(reader.Feed(wire.data(), wire.size()));
    // Two such strings total 1996 bytes, so a count running on across replies would fail here.
    EXPECT_EQ(reader.Take(&reply), CRedisReplyReader::Next::kReply) << reader.error();
  }
}

}  // namespace
