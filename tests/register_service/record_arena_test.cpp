// The records' arena: blocks of every size hold what is written into them
// without touching their neighbours, a freed block is the next one of its
// size, and blocks past the pooled sizes and past one region still come.
#include "record_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
