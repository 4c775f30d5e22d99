// The store's encodings on their own: a record and a message read back as
// written, the bytes spelled out so that a changed layout fails here, and
// every kind of content Redis could hold that is not one refused.
#include "record_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using store_codec::DecodeMessage;
using store_codec::DecodeRecord;
using store_codec::EncodeMessage;
using store_codec::EncodeRecord;
using store_codec::Message;
using store_codec::MessageOp;
using store_codec::OpKind;

// Gives the tests one fixed record. Some cases below cut its encoding at offsets counted by hand,
// such as the last 10 bytes for the address, so a change to the length of a text here moves those
// cuts.
RegisteredServer Sample() {
  RegisteredServer record{};
  std::strcpy(record.addr, "10.0.0.7");
  std::strcpy(record.state, "OPEN");
  record.port = 7001;
  record.time = 99;
  record.reported_at_ms = 0x18b7a3c2d10;
  std::strcpy(record.reporter_ip, "127.0.0.1");
  record.reporter_port = 40000;
  return record;
}

TEST(RecordCodec, ARecordIsWrittenInVersionOneAndReadBackWhole) {
  const std::string value = EncodeRecord(Sample());
  // The time takes 16 hex digits; the port, `time` and the reporter's port take eight each, so
  // 7001 is 00001b59. The three texts follow, each behind a two-digit length, with the address
  // last although it is set first in Sample.
  EXPECT_EQ(value,
            "r1"
            "0000018b7a3c2d10"
            "00001b59"
            "00000063"
            "00009c40"
            "09127.0.0.1"
            "04OPEN"
            "0810.0.0.7");
  RegisteredServer read{};
  ASSERT_TRUE(DecodeRecord(value, &read));
  EXPECT_STREQ(read.addr, "10.0.0.7");
  EXPECT_STREQ(read.state, "OPEN");
  EXPECT_EQ(read.port, 7001);
  EXPECT_EQ(read.time, 99u);
  EXPECT_EQ(read.reported_at_ms, 0x18b7a3c2d10);
  EXPECT_STREQ(read.reporter_ip, "127.0.0.1");
  EXPECT_EQ(read.reporter_port, 40000);
  int64_t time = 0;
  // Has to agree with the reported_at_ms that DecodeRecord found in the same bytes.
  ASSERT_TRUE(store_codec::ReportTimeOf(value, &time));
  EXPECT_EQ(time, 0x18b7a3c2d10);
  // A negative port survives the unsigned digits.
  RegisteredServer negative = Sample();
  // As 32 bits, -5 is fffffffb. `read` still holds 7001 from above, so the check passes only if
  // decoding writes the port.
  negative.port = -5;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(negative), &read));
  EXPECT_EQ(read.port, -5);
}

TEST(RecordCodec, ContentThatIsNoRecordOfThisEncodingIsRefused) {
  const std::string good = EncodeRecord(Sample());
  struct Case {
    const char* label;
    std::string value;
  };
  // Lengths are hex: 40 announces exactly the 64 bytes that follow, so that address is refused for
  // its size and not for a wrong count. The upper-case digits spell the same time as the good
  // record, leaving letter case as the only difference.
  const Case cases[] = {
      {"empty", ""},
      {"another version", "r2" + good.substr(2)},
      {"cut in the time", good.substr(0, 10)},
      {"cut in a text", good.substr(0, good.size() - 1)},
      {"a byte left over", good + "x"},
      {"upper-case digits", "r1" + std::string("0000018B7A3C2D10") + good.substr(18)},
      {"an address longer than a report's",
       good.substr(0, good.size() - 10) + "40" + std::string(64, 'a')},
      {"a state longer than a report's",
       good.substr(0, 52) + "20" + std::string(32, 's') + "0810.0.0.7"},
      {"over the bound", "r1" + std::string(store_codec::kMaxRecordBytes, '0')},
  };
  for (const Case& c : cases) {
    RegisteredServer read{};
    EXPECT_FALSE(DecodeRecord(c.value, &read)) << c.label;
  }
  // The length 03 matches the three bytes a, NUL, b, which leaves the NUL as the ground for
  // refusal: read as a C string, the address would end after "a". The bytes are pushed singly
  // because appending a literal would stop at the NUL.
  std::string with_nul = good.substr(0, good.size() - 10) + "03a";
  with_nul.push_back('\0');
  with_nul.push_back('b');
  RegisteredServer read{};
  EXPECT_FALSE(DecodeRecord(with_nul, &read));
}

TEST(RecordCodec, AMessageIsReadBackOpByOpAndNameBytesStayAsTheyAre) {
  const std::string value = EncodeRecord(Sample());
  // The explicit length keeps the bytes after the NUL in the name.
  const std::string binary_name("a\0b\xff", 4);
  Message message;
  message.instance = "0123456789abcdef";
  message.sent_ms = 1700000000123;
  message.ops = {MessageOp{OpKind::kPut, binary_name, value, 0},
                 MessageOp{OpKind::kRenew, "renewed", {}, 1700000000456},
                 MessageOp{OpKind::kDelete, "deleted", {}, 0},
                 MessageOp{OpKind::kExpire, "expired", {}, 0}};
  const std::string payload = EncodeMessage(message);
  // The instance has an eight-digit length, 00000010 for 16 bytes, then come 16 digits of sent_ms.
  // The first op therefore starts at byte 42, with its kind letter and the length of its name.
  EXPECT_EQ(payload.substr(0, 51),
            "m1"
            "000000100123456789abcdef"
            "0000018bcfe5687b"
            "P00000004");
  Message read;
  ASSERT_TRUE(DecodeMessage(payload, &read));
  EXPECT_EQ(read.instance, "0123456789abcdef");
  EXPECT_EQ(read.sent_ms, 1700000000123);
  ASSERT_EQ(read.ops.size(), 4u);
  EXPECT_EQ(read.ops[0].kind, OpKind::kPut);
  EXPECT_EQ(read.ops[0].name, binary_name);
  EXPECT_EQ(read.ops[0].value, value);
  EXPECT_EQ(read.ops[1].kind, OpKind::kRenew);
  EXPECT_EQ(read.ops[1].reported_at_ms, 1700000000456);
  EXPECT_EQ(read.ops[2].kind, OpKind::kDelete);
  EXPECT_EQ(read.ops[2].name, "deleted");
  EXPECT_EQ(read.ops[3].kind, OpKind::kExpire);

  struct Case {
    const char* label;
    std::string payload;
  };
  // Cutting at 42 keeps a whole header, so the fault lies in the op appended to it; cutting at 30
  // leaves four of the time's 16 digits. The length 000000ff claims 255 bytes where one follows.
  const Case bad[] = {
      {"empty", ""},
      {"another version", "m2" + payload.substr(2)},
      {"no time", payload.substr(0, 30)},
      {"an unknown kind", payload.substr(0, 42) + "Q00000001n"},
      {"a length past the end", payload.substr(0, 42) + "D000000ffn"},
      {"a put without its value", payload.substr(0, 42) + "P00000001n"},
      {"a renewal without its time", payload.substr(0, 42) + "R00000001n0000"},
      {"cut anywhere", payload.substr(0, payload.size() - 3)},
  };
  for (const Case& c : bad) EXPECT_FALSE(DecodeMessage(c.payload, &read)) << c.label;
}

}  // namespace
