#include "log/copy_chars.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every length through each way of copying and past the longest short
// piece, with guard bytes on both sides of the target: exactly the
// characters asked for arrive and nothing around them changes.
TEST(CopyChars, CopiesExactlyTheCharactersAskedFor) {
  std::string source;
  for (int i = 0; i < 80; ++i) source += static_cast<char>('!' + i);
  for (size_t chars = 0; chars <= 70; ++chars) {
    std::string target(chars + 16, '#');
    CopyChars(&target[8], source.data() + 3, chars);
    EXPECT_EQ(target, std::string(8, '#') + source.substr(3, chars) + std::string(8, '#'))
        << chars << " characters";
  }
}

}  // namespace
