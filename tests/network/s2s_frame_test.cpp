// The one-string body codec of s2s_frame.h: literal bytes at every length
// where the varint grows a byte, the schema's own encoding of the same
// text, and the decoders on bodies cut, padded and malformed.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "s2s.pb.h"
#include "s2s_frame.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// A text of `length` bytes that is not one byte repeated, so an offset
// error shows.
std::string TextOf(size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

struct EncodeRow {
  size_t length;
  std::string prefix;  // key and varint
};

TEST(StringBody, EncodesTheKeyAndTheShortestVarintAtEveryWidth) {
  const EncodeRow cases[] = {
      {0, Bytes({0x0A, 0x00})},
      {1, Bytes({0x0A, 0x01})},
      {127, Bytes({0x0A, 0x7F})},
      {128, Bytes({0x0A, 0x80, 0x01})},
      {300, Bytes({0x0A, 0xAC, 0x02})},
      {16383, Bytes({0x0A, 0xFF, 0x7F})},
      {16384, Bytes({0x0A, 0x80, 0x80, 0x01})},
      {2097151, Bytes({0x0A, 0xFF, 0xFF, 0x7F})},
      {2097152, Bytes({0x0A, 0x80, 0x80, 0x80, 0x01})},
  };
  for (const EncodeRow& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const std::string text = TextOf(c.length);
    const std::string body = c.prefix + text;
    EXPECT_EQ(s2s::EncodeStringBody(text), body);

    // What the generated class writes for the same text.
    s2s::GetStateRequest request;
    request.set_name(text);
    EXPECT_EQ(request.SerializeAsString(), body);

    std::string appended = "kept";
    s2s::AppendStringBody(text, &appended);
    EXPECT_EQ(appended, "kept" + body);

    // The frame is written in place after what the buffer holds.
    std::string frames = "kept";
    s2s::AppendStringFrame(s2s::kGetStateRequest, text, &frames);
    ASSERT_EQ(frames.size(), 4 + s2s::kFrameHeaderBytes + body.size());
    const s2s::FrameHeader header = s2s::DecodeFrameHeader(frames.data() + 4);
    EXPECT_EQ(header.length, s2s::kFrameHeaderBytes + body.size());
    EXPECT_EQ(header.msg_id, 8194u);
    EXPECT_EQ(frames, "kept" + s2s::EncodeFrame(s2s::kGetStateRequest, body));

    std::string_view decoded;
    ASSERT_TRUE(s2s::DecodeStringBody(body, &decoded));
    EXPECT_EQ(decoded, text);
    EXPECT_EQ(decoded.data(), body.data() + c.prefix.size());  // a view, not a copy
  }
}

TEST(StringBody, TheFrameOfAShortNameIsSpelledOut) {
  std::string frame;
  s2s::AppendStringFrame(s2s::kGetStateRequest, "abc", &frame);
  EXPECT_EQ(frame,
            Bytes({0x0D, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00, 0x0A, 0x03, 'a', 'b', 'c'}));
}

struct DecodeRow {
  const char* label;
  std::string body;
  bool leads;          // DecodeLeadingString reads a field
  const char* text;    // ...holding this text
  size_t field_bytes;  // ...taking this many bytes
  bool whole;          // DecodeStringBody accepts the body
};

TEST(StringBody, DecodersReadOnlyAWholeFieldAndLeaveTheirOutputsOtherwise) {
  const DecodeRow cases[] = {
      {"empty text", Bytes({0x0A, 0x00}), true, "", 2, true},
      {"plain text", Bytes({0x0A, 0x02, 'h', 'i'}), true, "hi", 4, true},
      {"a length written longer than it needs", Bytes({0x0A, 0x82, 0x00, 'h', 'i'}), true, "hi", 5,
       true},
      {"a five-byte length", Bytes({0x0A, 0x81, 0x80, 0x80, 0x80, 0x00, 'x'}), true, "x", 7, true},
      {"another field after it", Bytes({0x0A, 0x01, 'n', 0x10, 0x05}), true, "n", 3, false},
      {"a zero byte after it", Bytes({0x0A, 0x01, 'n', 0x00}), true, "n", 3, false},
      {"no bytes", "", false, "", 0, false},
      {"a varint field", Bytes({0x08, 0x01}), false, "", 0, false},
      {"field 2", Bytes({0x12, 0x01, 'n'}), false, "", 0, false},
      {"the key alone", Bytes({0x0A}), false, "", 0, false},
      {"a length cut short", Bytes({0x0A, 0x80}), false, "", 0, false},
      {"a text cut short", Bytes({0x0A, 0x05, 'a', 'b'}), false, "", 0, false},
      {"a six-byte length", Bytes({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false, "", 0, false},
      {"a length of 4 GiB - 1", Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}), false, "", 0,
       false},
      {"a length past 4 GiB", Bytes({0x0A, 0x81, 0x80, 0x80, 0x80, 0x10, 'a'}), false, "", 0,
       false},
  };
  for (const DecodeRow& c : cases) {
    SCOPED_TRACE(c.label);
    std::string_view text = "unchanged";
    size_t field_bytes = 99;
    ASSERT_EQ(s2s::DecodeLeadingString(c.body, &text, &field_bytes), c.leads);
    EXPECT_EQ(text, c.leads ? std::string_view(c.text) : "unchanged");
    EXPECT_EQ(field_bytes, c.leads ? c.field_bytes : 99u);

    std::string_view whole = "unchanged";
    ASSERT_EQ(s2s::DecodeStringBody(c.body, &whole), c.whole);
    EXPECT_EQ(whole, c.whole ? std::string_view(c.text) : "unchanged");
  }
}

}  // namespace
