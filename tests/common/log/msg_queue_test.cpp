/*
 * Checks the queue between producers and the writer, which keeps two buffers: Push appends to the
 * write side, and Swap hands that side over for reading while the other, emptied, takes its place.
 * The cases cover the byte cap, the reuse of storage across swaps and the release of large
 * storage. A buffer returned by Swap is read before the next Swap, which turns it into the write
 * side again.
 */
#include "log/msg_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string PayloadAt(const CMsgBuffer& buffer, uint64_t offset) {
  const RecordHeader header = ReadRecordHeader(buffer.data + offset);
  return std::string(reinterpret_cast<const char*>(buffer.data + offset + kRecordHeaderBytes),
                     header.len);
}

TEST(MsgQueue, PushCommitsWholeRecordsAndSwapHandsThemOver) {
  CMsgQueue queue;
  ASSERT_TRUE(queue.Push(FILE_MSG_LOG, 0, "one", 4));
  // The two parts become one payload of 4 + 5 bytes behind a single header. The first record takes
  // 16 + 4 bytes, so this one starts at 20.
  ASSERT_TRUE(queue.Push(FILE_MSG_CACHE_OBJ, CACHE_OBJ_SAVE, "head", 4, "tail", 5));
  EXPECT_EQ(queue.Count(), 2u);
  EXPECT_EQ(queue.WriteUsed(), 2 * kRecordHeaderBytes + 4 + 9);

  const CMsgBuffer& read = queue.Swap();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(queue.WriteUsed(), 0u);
  ASSERT_EQ(read.used, 2 * kRecordHeaderBytes + 4 + 9);
  EXPECT_EQ(PayloadAt(read, 0), std::string("one", 4));
  const RecordHeader second = ReadRecordHeader(read.data + 20);
  EXPECT_EQ(second.kind, 2u);
  EXPECT_EQ(second.type, 100u);
  EXPECT_EQ(PayloadAt(read, 20), std::string("headtail", 9));
}

TEST(MsgQueue, CapIsTestedBeforeTheAppend) {
  const struct {
    const char* label;
    uint64_t max_bytes;
    uint64_t filled_bytes;
    bool appended;
  } kCases[] = {
      {"one byte below the cap: appended past it", 100, 99, true},
      {"exactly at the cap: dropped", 100, 100, false},
      {"no cap", 0, 100, true},
  };
  for (const auto& row : kCases) {
    CMsgQueue queue(row.max_bytes);
    // The header counts towards the cap: 84 bytes of filler make 100 used. At 99 the next record
    // of 18 bytes is still taken and ends at 117, past the cap.
    const std::string filler(row.filled_bytes - kRecordHeaderBytes, 'f');
    ASSERT_TRUE(queue.Push(FILE_MSG_LOG, 0, filler.data(), filler.size())) << row.label;
    ASSERT_EQ(queue.WriteUsed(), row.filled_bytes) << row.label;

    EXPECT_EQ(queue.Push(FILE_MSG_LOG, 0, "x", 2), row.appended) << row.label;
    EXPECT_EQ(queue.Count(), row.appended ? 2u : 1u) << row.label;
    EXPECT_EQ(queue.WriteUsed(), row.filled_bytes + (row.appended ? kRecordHeaderBytes + 2 : 0))
        << row.label;
  }
}

TEST(MsgQueue, AFullQueueTakesRecordsAgainAfterTheNextSwap) {
  // The first record takes exactly these 20 bytes, so the cap is reached at once.
  CMsgQueue queue(kRecordHeaderBytes + 4);
  ASSERT_TRUE(queue.Push(FILE_MSG_LOG, 0, "abc", 4));
  ASSERT_FALSE(queue.Push(FILE_MSG_LOG, 0, "lost", 5));
  queue.Swap();
  EXPECT_TRUE(queue.Push(FILE_MSG_LOG, 0, "next", 5));
  EXPECT_EQ(PayloadAt(queue.Swap(), 0), std::string("next", 5));
}

TEST(MsgQueue, TheTwoBuffersAlternateAndKeepTheirStorage) {
  CMsgQueue queue;
  queue.Push(FILE_MSG_LOG, 0, "a", 2);
  const uint8_t* first = queue.Swap().data;
  queue.Push(FILE_MSG_LOG, 0, "b", 2);
  const uint8_t* second = queue.Swap().data;
  ASSERT_NE(first, second);

  // The drained first storage is the write side again, empty but allocated.
  EXPECT_EQ(queue.WriteCapacity(), 2 * (kRecordHeaderBytes + 2));
  queue.Push(FILE_MSG_LOG, 0, "c", 2);
  const CMsgBuffer& third = queue.Swap();
  EXPECT_EQ(third.data, first);
  EXPECT_EQ(PayloadAt(third, 0), std::string("c", 2));
  EXPECT_EQ(third.used, kRecordHeaderBytes + 2);
}

TEST(MsgQueue, ReleaseThresholdFreesLargeEmptiedStorage) {
  // The 100-byte payload needs 116 bytes and so gets a capacity of 232, which is above 64 but not
  // above a threshold of 232.
  const struct {
    const char* label;
    uint64_t release_threshold;
    uint64_t capacity_after;
  } kCases[] = {
      {"threshold 0 never releases", 0, 2 * (kRecordHeaderBytes + 100)},
      {"capacity above the threshold is released", 64, 0},
      {"capacity at or below the threshold is kept", 2 * (kRecordHeaderBytes + 100),
       2 * (kRecordHeaderBytes + 100)},
  };
  for (const auto& row : kCases) {
    CMsgQueue queue(kQueueMaxBytes, row.release_threshold);
    const std::string big(100, 'b');
    queue.Push(FILE_MSG_LOG, 0, big.data(), big.size());
    queue.Swap();
    // This goes to the other buffer, as the big one is on the read side until the next swap.
    queue.Push(FILE_MSG_LOG, 0, "s", 1);
    queue.Swap();  // the big storage is the emptied write side now
    EXPECT_EQ(queue.WriteCapacity(), row.capacity_after) << row.label;
    EXPECT_EQ(queue.WriteUsed(), 0u) << row.label;
  }
}

}  // namespace
