// The admin interface's JSON: the record's shape, names that are not
// UTF-8, and the listing written in pieces.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin_json.h"
#include "admin_text.h"
#include "json/json_text.h"
#include "register_fixture.h"

namespace {

using register_test::RecordOf;

// Compares the whole text, so a renamed, added or reordered member fails, as does a lost final
// newline. The two times agree: 1766312345678 milliseconds cut to whole seconds is 1766312345.
TEST(AdminJson, WritesARecordWithEveryMemberInKeyOrder) {
  EXPECT_EQ(json_text::WriteCompact(RecordValue("zone1", RecordOf("10.0.0.7", 7001, "OPEN"))),
            "{\"addr\":\"10.0.0.7\",\"port\":7001,\"ready\":true,\"reported_at_ms\":1766312345678,"
            "\"reporter\":\"10.0.0.9:50522\",\"server\":\"zone1\",\"state\":\"OPEN\","
            "\"time\":1766312345}\n");
}

// Near misses in case, trailing space and length must all give false, and the state itself must
// still be written unchanged.
TEST(AdminJson, ReadyIsTheStateExactlyOpen) {
  for (const char* state : {"open", "OPEN ", "", "OPENED"}) {
    const Json::Value value = RecordValue("s", RecordOf("h", 1, state));
    EXPECT_FALSE(value["ready"].asBool()) << state;
    EXPECT_EQ(value["state"].asString(), state);
  }
}

TEST(AdminJson, ReporterOfAnIpv6PeerIsBracketed) {
  RegisteredServer record = RecordOf("h", 1, "OPEN");
  // Only the address is replaced; port 50522 stays from the fixture. Without brackets the
  // address's colons would run into the one before the port.
  std::strcpy(record.reporter_ip, "::1");
  EXPECT_EQ(ReporterText(record), "[::1]:50522");
}

struct TextCase {
  const char* label;
  std::string text;
};

// Each text comes back, byte for byte, from the JSON the interface writes:
// as a string when it is UTF-8, from the base64 member when it is not.
TEST(AdminJson, EveryNameComesBackWhole) {
  // The row with a NUL gives its length, 3, because building the string from a bare literal would
  // stop at the NUL and leave just "a".
  const TextCase cases[] = {
      {"plain", "zone1"},
      {"empty", ""},
      {"slash and space", "eu west/zone 1"},
      {"quotes and escapes", "a\"b\\c\n\t"},
      {"NUL inside", std::string("a\0b", 3)},
      {"UTF-8", "z\xC3\xB6ne-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80"},
      {"not UTF-8", "caf\xE9"},
      {"lone bytes", "\xFF\xFE\x80"},
      {"surrogate", "\xED\xA0\x80"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string written = json_text::WriteCompact(RecordValue(c.text, RecordOf("h", 1, "x")));
    Json::Value read;
    ASSERT_TRUE(json_text::Parse(written, &read)) << written;
    const Json::Value& server = read["server"];
    // The JSON type tells the two forms apart: a string must equal the input, while an object must
    // have base64 as its sole member and is allowed only when the input is not UTF-8.
    if (server.isString()) {
      EXPECT_EQ(server.asString(), c.text);
      continue;
    }
    ASSERT_TRUE(server.isObject()) << written;
    EXPECT_EQ(server.getMemberNames(), std::vector<std::string>{"base64"});
    EXPECT_FALSE(IsValidUtf8(c.text)) << "only a text that is not UTF-8 is encoded";
  }
}

// The bytes of "caf" encode to Y2Fm and the single byte E9 to 6Q==. The same word in valid UTF-8
// stays a string, with its last letter escaped so that the output is plain ASCII.
TEST(AdminJson, TextThatIsNotUtf8IsItsBase64) {
  EXPECT_EQ(json_text::WriteCompact(TextValue("caf\xE9")), "{\"base64\":\"Y2Fm6Q==\"}\n");
  EXPECT_EQ(json_text::WriteCompact(TextValue("caf\xC3\xA9")), "\"caf\\u00e9\"\n");
}

TEST(AdminJson, ErrorDocuments) {
  EXPECT_EQ(ErrorDocument("server not found"), "{\"error\":\"server not found\"}\n");
  EXPECT_EQ(MethodNotAllowedDocument("GET, DELETE"),
            "{\"allow\":\"GET, DELETE\",\"error\":\"method not allowed\"}\n");
}

// Joins head, batches and tail as a writer would, then parses the result. The count goes into the
// frame before any record is written. With 0 records the loop never runs, so head and tail alone
// must form a valid document.
TEST(AdminJson, ListingPiecesMakeOneDocument) {
  const struct {
    const char* label;
    int records;
    int per_batch;
  } cases[] = {{"empty", 0, 4}, {"one batch", 3, 4}, {"full batches", 8, 4}, {"a rest", 9, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ListingFrame frame = ListingFrameFor(static_cast<uint64_t>(c.records));
    std::string whole = frame.head;
    Json::Value batch(Json::arrayValue);
    // False for the first batch only, which tells ListingBatch whether its records follow others
    // already written.
    bool after_others = false;
    for (int i = 0; i < c.records; ++i) {
      batch.append(RecordValue("s" + std::to_string(i), RecordOf("h", i, "OPEN")));
      // A batch goes out when full or at the last record. Nine records make batches of 4, 4 and 1;
      // with eight, both conditions hold at i = 7 and still write one batch.
      if (static_cast<int>(batch.size()) == c.per_batch || i == c.records - 1) {
        whole += ListingBatch(batch, after_others);
        after_others = true;
        // Starts an empty array; otherwise the next piece would repeat the records already
        // written.
        batch = Json::Value(Json::arrayValue);
      }
    }
    whole += frame.tail;
    Json::Value read;
    ASSERT_TRUE(json_text::Parse(whole, &read)) << whole;
    EXPECT_EQ(read["count"].asInt(), c.records);
    ASSERT_EQ(static_cast<int>(read["servers"].size()), c.records);
    // Each record's port is its index, so this catches records lost, repeated or out of order
    // across batch joins.
    for (int i = 0; i < c.records; ++i) EXPECT_EQ(read["servers"][i]["port"].asInt(), i);
    EXPECT_EQ(whole.back(), '\n');
  }
}

}  // namespace
