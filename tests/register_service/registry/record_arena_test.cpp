// The records' arena: blocks of every size hold what is written into them
// without touching their neighbours, a freed block is the next one of its
// size, blocks past the pooled sizes and past one region still come, and
// memory freed by blocks of one size serves other sizes, so that churn
// through many sizes holds no more than about what the live blocks need.
#include "record_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <random>
#include <vector>

namespace {

struct Block {
  char* at;
  size_t bytes;
  char fill;
};

bool Holds(const Block& block) {
  for (size_t i = 0; i < block.bytes; ++i)
    if (block.at[i] != block.fill) return false;
  return true;
}

TEST(RecordArena, BlocksOfEverySizeKeepTheirBytesAndFreedOnesAreReused) {
  CRecordArena arena;
  std::vector<Block> blocks;
  const size_t sizes[] = {1,
                          15,
                          16,
                          17,
                          64,
                          205,
                          1000,
                          CRecordArena::kLargestPooledBytes,
                          CRecordArena::kLargestPooledBytes + 1,
                          100000};
  for (int round = 0; round < 3; ++round) {
    for (const size_t bytes : sizes) {
      auto* at = static_cast<char*>(arena.Allocate(bytes));
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 16, 0u) << bytes;
      const char fill = static_cast<char>('a' + blocks.size() % 26);
      std::memset(at, fill, bytes);
      blocks.push_back(Block{at, bytes, fill});
    }
  }
  for (const Block& block : blocks) EXPECT_TRUE(Holds(block)) << block.bytes << " bytes";

  // Freed, a block of a pooled size is the next block of that size.
  const Block& middle = blocks[3];
  arena.Free(middle.at, middle.bytes);
  EXPECT_EQ(arena.Allocate(middle.bytes), static_cast<void*>(middle.at));
  for (const Block& block : blocks) arena.Free(block.at, block.bytes);
}

TEST(RecordArena, TakesAnotherRegionWhenOneIsFull) {
  CRecordArena arena;
  const size_t bytes = 208;
  const size_t per_region = CRecordArena::kRegionBytes / bytes;
  std::vector<void*> blocks;
  for (size_t i = 0; i < per_region + 10; ++i) blocks.push_back(arena.Allocate(bytes));
  EXPECT_EQ(arena.regions(), 2u);
  static_cast<char*>(blocks.back())[bytes - 1] = 'x';  // writable at its end
  for (void* block : blocks) arena.Free(block, bytes);
  for (size_t i = 0; i < per_region + 10; ++i) arena.Allocate(bytes);
  EXPECT_EQ(arena.regions(), 2u) << "the freed blocks were used again";
}

// Live blocks, each filled with its own byte and checked when it is freed,
// so that two blocks sharing bytes fail the test; and the most the live
// blocks and the arena held at once.
class Churn {
 public:
  void Add(size_t bytes) {
    auto* at = static_cast<char*>(arena_.Allocate(bytes));
    const char fill = static_cast<char>(1 + (next_fill_++ % 251));
    std::memset(at, fill, bytes);
    live_.push_back(Block{at, bytes, fill});
    Sample();
  }
  // Frees the live block at `index` (0: the oldest).
  void Remove(size_t index) {
    const Block block = live_[index];
    if (!Holds(block)) ++damaged_;
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(index));
    arena_.Free(block.at, block.bytes);
    Sample();
  }
  size_t live() const { return live_.size(); }
  const CRecordArena& arena() const { return arena_; }
  uint64_t most_blocks() const { return most_blocks_; }
  uint64_t most_held() const { return most_held_; }
  size_t damaged() const { return damaged_; }

 private:
  void Sample() {
    most_blocks_ = std::max(most_blocks_, arena_.block_bytes());
    most_held_ = std::max(most_held_, arena_.held_bytes());
  }

  CRecordArena arena_;
  std::deque<Block> live_;
  uint64_t next_fill_ = 0;
  uint64_t most_blocks_ = 0;
  uint64_t most_held_ = 0;
  size_t damaged_ = 0;
};

// Records of sizes 80 .. 4096 bytes (names of 1 to about 4000 bytes): the
// arena that kept freed blocks for their own size only held the sum of
// every phase's blocks, 16 and more times the most that lived at once.
struct ChurnCase {
  const char* label;
  size_t most_live;      // blocks alive at once
  size_t blocks;         // blocks allocated in all
  bool phases;           // one size at a time, all freed at its end; else sizes in turn
  bool random_removals;  // the live block freed is any, else the oldest
};

TEST(RecordArena, ChurnThroughManySizesHoldsAtMostTwiceWhatTheLiveBlocksNeed) {
  const ChurnCase cases[] = {
      {"phases of one size each, stepping through the sizes", 2000, 64000, true, false},
      {"sizes in turn, the oldest expiring", 20000, 200000, false, false},
      {"sizes in turn, any one deleted", 20000, 200000, false, true},
  };
  for (const ChurnCase& row : cases) {
    SCOPED_TRACE(row.label);
    Churn churn;
    std::mt19937 random(7);
    constexpr size_t kSmallest = 80;
    constexpr size_t kSizes = (CRecordArena::kLargestPooledBytes - kSmallest) / 16 + 1;
    const size_t per_phase = row.blocks / 32;
    for (size_t i = 0; i < row.blocks; ++i) {
      const size_t size_index = row.phases ? (i / per_phase) * (kSizes / 32) : i % kSizes;
      if (churn.live() == row.most_live)
        churn.Remove(row.random_removals ? random() % churn.live() : 0);
      churn.Add(kSmallest + 16 * size_index - (i % 16));
      if (row.phases && (i + 1) % per_phase == 0)
        while (churn.live() > 0) churn.Remove(0);
    }
    EXPECT_EQ(churn.damaged(), 0u) << "blocks that shared bytes";
    EXPECT_LE(churn.most_held(), 2 * churn.most_blocks())
        << "held " << churn.most_held() << " bytes for at most " << churn.most_blocks();
    std::cout << "[ figures  ] " << row.label << ": at most " << churn.most_blocks()
              << " bytes of blocks, at most " << churn.most_held() << " held\n";
    while (churn.live() > 0) churn.Remove(0);
    EXPECT_EQ(churn.arena().block_bytes(), 0u);
    EXPECT_LE(churn.arena().held_bytes(), CRecordArena::kKeptEmptySpans * CRecordArena::kSpanBytes)
        << "with no block left, only the reserve of empty spans is held";
  }
}

}  // namespace
