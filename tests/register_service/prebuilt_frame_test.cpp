#include "prebuilt_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <memory>
#include <utility>

namespace {

// A frame's header holds zero bytes: the length, not a terminator, ends it.
const std::string kFrame("\x00\x20\x03\x00\x00\x00\x00\x05{\"a\"}", 13);

TEST(PrebuiltFrame, KeepsEveryByteOfWhatItIsGiven) {
  CPrebuiltFrame frame;
  EXPECT_TRUE(frame.empty());
  EXPECT_TRUE(frame.view().empty());
  frame.Assign(kFrame);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.view(), kFrame);
  frame.Assign("other");
  EXPECT_EQ(frame.view(), "other");
  frame.Assign(std::string_view());
  EXPECT_TRUE(frame.empty());
  frame.Assign(kFrame);
  frame.clear();
  EXPECT_TRUE(frame.empty());
  EXPECT_TRUE(frame.view().empty());
}

// Records are copied whole (the admin interface hands out copies): a copy
// owns its own bytes and outlives the record it was taken from.
TEST(PrebuiltFrame, ACopyOwnsItsBytesAndAMoveTakesThem) {
  auto original = std::make_unique<CPrebuiltFrame>();
  original->Assign(kFrame);
  CPrebuiltFrame copy(*original);
  CPrebuiltFrame assigned;
  assigned = *original;
  EXPECT_NE(copy.view().data(), original->view().data());
  original.reset();
  EXPECT_EQ(copy.view(), kFrame);
  EXPECT_EQ(assigned.view(), kFrame);

  CPrebuiltFrame moved(std::move(copy));
  EXPECT_EQ(moved.view(), kFrame);
  assigned = CPrebuiltFrame();
  EXPECT_TRUE(assigned.empty());
}

}  // namespace
