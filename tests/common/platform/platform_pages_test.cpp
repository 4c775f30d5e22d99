// Zeroed pages from the platform layer: a range zeroed by giving its pages
// back reads exactly as if memset had zeroed it, whatever its alignment, and
// the bytes around it are left alone; discarded pages leave the resident
// size and stay usable; and memory freed to the heap is counted and given
// back.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

constexpr size_t kBlockBytes = 16 * 4096;
constexpr unsigned char kFill = 0xAB;

struct Range {
  const char* label;
  size_t offset;
  size_t length;
};

TEST(PlatformPages, ZeroAndReleasePagesActsAsMemsetOnAnyRange) {
  const std::vector<Range> cases = {
      {"nothing", 100, 0},
      {"inside one page", 10, 100},
      {"one whole page", 4096, 4096},
      {"across one page boundary", 4000, 200},
      {"unaligned at both ends over whole pages", 1000, 5 * 4096 + 123},
      {"aligned start, unaligned end", 2 * 4096, 3 * 4096 + 1},
      {"unaligned start, aligned end", 4095, 4096 + 1},
      {"the whole block", 0, kBlockBytes},
  };
  for (const Range& row : cases) {
    SCOPED_TRACE(row.label);
    auto* block = static_cast<unsigned char*>(platform::ReserveZeroedPages(kBlockBytes));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < kBlockBytes; ++i) ASSERT_EQ(block[i], 0) << "fresh byte " << i;
    std::memset(block, kFill, kBlockBytes);

    platform::ZeroAndReleasePages(block + row.offset, row.length);
    size_t wrong = 0;
    for (size_t i = 0; i < kBlockBytes; ++i) {
      const bool inside = i >= row.offset && i < row.offset + row.length;
      if (block[i] != (inside ? 0 : kFill)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);

    // The released pages are usable again.
    std::memset(block, 0x5C, kBlockBytes);
    EXPECT_EQ(block[row.offset], 0x5C);
    platform::ReleaseZeroedPages(block, kBlockBytes);
  }
}

#if defined(__linux__)
constexpr long kPageKiB = 4;

long ResidentKiB() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long size = 0;
  long resident = -1;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident * kPageKiB;
}
#endif

TEST(PlatformPages, DiscardedPagesLeaveTheResidentSizeAndStayUsable) {
  constexpr size_t kBytes = size_t{32} << 20;
  auto* block = static_cast<unsigned char*>(platform::ReserveZeroedPages(kBytes));
  ASSERT_NE(block, nullptr);
  std::memset(block, kFill, kBytes);
#if defined(__linux__)
  const long before_kib = ResidentKiB();
#endif
  platform::DiscardPages(block, kBytes);
#if defined(__linux__)
  // Half the block is a bound no other thread of this test moves.
  EXPECT_LT(ResidentKiB(), before_kib - static_cast<long>(kBytes / 2048))
      << "the pages are still resident";
#endif
  std::memset(block + 4096, 0x5C, kBytes - 4096);
  EXPECT_EQ(block[4096], 0x5C);
  EXPECT_EQ(block[kBytes - 1], 0x5C);
  platform::ReleaseZeroedPages(block, kBytes);
}

#if defined(__linux__)
// Pieces freed below one still in use cannot leave through the heap's top,
// which is what the give-back is for.
TEST(PlatformHeap, FreedPiecesAreCountedFreeAndGivenBack) {
  if (test_support::kAddressSanitized)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
  constexpr size_t kPieceBytes = 4000;
  constexpr size_t kPieces = 16384;  // 64 MiB
  std::vector<void*> pieces;
  pieces.reserve(kPieces);
  for (size_t i = 0; i < kPieces; ++i) {
    pieces.push_back(std::malloc(kPieceBytes));
    ASSERT_NE(pieces.back(), nullptr);
    std::memset(pieces.back(), kFill, kPieceBytes);
  }
  // The last piece came from the heap's top, above all the others.
  void* above = pieces.back();
  pieces.pop_back();
  const size_t free_before = platform::FreeHeapBytes();
  for (void* piece : pieces) std::free(piece);
  const size_t freed = pieces.size() * kPieceBytes;
  EXPECT_GE(platform::FreeHeapBytes(), free_before + freed / 2) << "the freed pieces are free";
  const long held_kib = ResidentKiB();
  platform::GiveBackFreeHeap();
  EXPECT_LT(ResidentKiB(), held_kib - static_cast<long>(freed / 2048))
      << "the freed pieces are still resident";
  std::free(above);
}
#endif

}  // namespace
