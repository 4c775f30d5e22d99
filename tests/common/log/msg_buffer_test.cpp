/*
 * Checks the byte buffer in which records lie one after another, each a 16-byte header followed by
 * its payload. Reserve makes room and writes the header, the caller copies the payload and then
 * advances used itself, and ReadRecordHeader reads a header back at any offset. The cases fix the
 * header's layout, the growth of the storage and the state after Release.
 */
#include "log/msg_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reserves and commits one record whose payload is `payload`.
void Append(CMsgBuffer& buffer, const std::string& payload, uint32_t kind = FILE_MSG_LOG,
            uint32_t type = 0) {
  // Reserve may move the storage, so the pointer is good only until the next call. Until used is
  // advanced, the record does not count.
  uint8_t* at = buffer.Reserve(payload.size(), kind, type);
  std::memcpy(at, payload.data(), payload.size());
  buffer.used += kRecordHeaderBytes + payload.size();
}

class MsgBufferTest : public ::testing::Test {
 protected:
  ~MsgBufferTest() override { buffer_.Release(); }
  CMsgBuffer buffer_;
};

TEST_F(MsgBufferTest, ReserveWritesTheHeaderAndLeavesUsedAlone) {
  uint8_t* payload = buffer_.Reserve(5, FILE_MSG_CACHE_OBJ, CACHE_OBJ_DELETE);
  // Each number is stored low byte first, in 8, 4 and 4 bytes.
  const std::vector<uint8_t> expected = {
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // len
      0x02, 0x00, 0x00, 0x00,                          // kind
      0x65, 0x00, 0x00, 0x00,                          // type 101
  };
  EXPECT_EQ(std::vector<uint8_t>(buffer_.data, buffer_.data + kRecordHeaderBytes), expected);
  EXPECT_EQ(payload, buffer_.data + kRecordHeaderBytes);
  EXPECT_EQ(buffer_.used, 0u);
}

TEST_F(MsgBufferTest, ReserveDefaultsToALogLineHeader) {
  buffer_.Reserve(3);
  const RecordHeader header = ReadRecordHeader(buffer_.data);
  EXPECT_EQ(header.len, 3u);
  EXPECT_EQ(header.kind, 1u);
  EXPECT_EQ(header.type, 0u);
}

TEST_F(MsgBufferTest, RecordsLieBackToBackWithoutPadding) {
  Append(buffer_, "a");
  Append(buffer_, "bcd", FILE_MSG_ORDER_ID, ORDER_ID_SAVE);
  Append(buffer_, "");
  ASSERT_EQ(buffer_.used, 3 * kRecordHeaderBytes + 4);

  const struct {
    uint64_t offset;
    uint64_t len;
    uint32_t kind;
    uint32_t type;
    const char* payload;
  } kRecords[] = {{0, 1, 1, 0, "a"}, {17, 3, 3, 102, "bcd"}, {36, 0, 1, 0, ""}};
  // The records start at 0, 17 (16 + 1) and 36 (17 + 16 + 3). Offset 17 is not aligned for an
  // 8-byte length, which is why headers are read through ReadRecordHeader and not through a cast
  // pointer.
  for (const auto& record : kRecords) {
    const RecordHeader header = ReadRecordHeader(buffer_.data + record.offset);
    EXPECT_EQ(header.len, record.len) << "record at " << record.offset;
    EXPECT_EQ(header.kind, record.kind) << "record at " << record.offset;
    EXPECT_EQ(header.type, record.type) << "record at " << record.offset;
    const char* at = reinterpret_cast<const char*>(buffer_.data + record.offset + 16);
    EXPECT_EQ(std::string(at, record.len), record.payload) << "record at " << record.offset;
  }
}

TEST_F(MsgBufferTest, GrowsByDoublingOrToTwiceTheNeed) {
  // The fourth step has 68 bytes used and needs 516 more, 584 in all; doubling 104 gives only 208,
  // so the capacity becomes 2 * 584. The last step needs 700 + 516 = 1216, which doubling 1168
  // covers.
  const struct {
    const char* label;
    size_t payload_bytes;
    uint64_t capacity_after;
  } kSteps[] = {
      {"first allocation is twice the need (26)", 10, 52},
      {"a record that fills the buffer exactly does not grow it", 10, 52},
      {"one byte over doubles", 0, 104},
      {"doubling short of the need gives twice the need (584)", 500, 1168},
      {"room left: no growth", 100, 1168},
      {"next growth doubles again", 500, 2336},
  };
  std::string expected;
  char fill = 'a';
  for (const auto& step : kSteps) {
    // Each payload has its own letter, so one that was lost or copied to the wrong place would
    // show.
    const std::string payload(step.payload_bytes, fill++);
    Append(buffer_, payload);
    expected += payload;
    EXPECT_EQ(buffer_.capacity, step.capacity_after) << step.label;
  }
  // Every payload survived the moves to larger storage.
  std::string payloads;
  for (uint64_t offset = 0; offset < buffer_.used;) {
    const RecordHeader header = ReadRecordHeader(buffer_.data + offset);
    payloads.append(reinterpret_cast<const char*>(buffer_.data + offset + 16), header.len);
    offset += kRecordHeaderBytes + header.len;
  }
  EXPECT_EQ(payloads, expected);
}

TEST_F(MsgBufferTest, ReleaseEmptiesTheBuffer) {
  Append(buffer_, "line");
  buffer_.Release();
  EXPECT_EQ(buffer_.data, nullptr);
  EXPECT_EQ(buffer_.capacity, 0u);
  EXPECT_EQ(buffer_.used, 0u);
  // A released buffer can be used again and allocates as a new one does: twice the 21 bytes
  // needed, 42.
  Append(buffer_, "again");
  EXPECT_EQ(buffer_.capacity, 2 * (kRecordHeaderBytes + 5));
}

}  // namespace
