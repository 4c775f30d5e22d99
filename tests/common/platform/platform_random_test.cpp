// The system's random source: what it fills is filled to the end, and two
// fills differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/platform.h"

namespace {

bool AllZero(std::vector<unsigned char>::const_iterator begin,
             std::vector<unsigned char>::const_iterator end) {
  return std::all_of(begin, end, [](unsigned char byte) { return byte == 0; });
}

// A source may hand out a large request in pieces (getrandom gives at most
// 32 MiB, and may stop early at a signal): the last bytes of a fill must be
// written as well as the first.
TEST(PlatformRandom, FillsEveryByteAskedFor) {
  for (size_t bytes : {size_t{16}, size_t{257}, size_t{1} << 20}) {
    std::vector<unsigned char> first(bytes, 0);
    std::vector<unsigned char> second(bytes, 0);
    ASSERT_TRUE(platform::FillRandom(first.data(), first.size())) << bytes;
    ASSERT_TRUE(platform::FillRandom(second.data(), second.size())) << bytes;
    const size_t tail = std::min<size_t>(bytes, 16);
    EXPECT_FALSE(AllZero(first.end() - static_cast<long>(tail), first.end())) << bytes;
    EXPECT_NE(first, second) << bytes;
  }
}

}  // namespace
