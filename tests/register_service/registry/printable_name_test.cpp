// The printable form of names in log lines.
#include "printable_name.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(PrintableName, PrintableFormEscapesWhatCouldForgeALine) {
  // A backslash is escaped too, so a name spelled \x41 cannot pass for an escaped A. The length 3
  // keeps the leading NUL, which would otherwise end the text.
  const std::pair<std::string, std::string> cases[] = {
      {"zone1", "zone1"},
      {"a b/c", "a b/c"},
      {"x\r\n[2026-01-01] INFO, fake", "x\\x0D\\x0A[2026-01-01] INFO, fake"},
      {std::string("\0\x1F\x7F", 3), "\\x00\\x1F\\x7F"},
      {"\\x41", "\\x5Cx41"},
      {"\xC3\xA9", "\\xC3\\xA9"},
  };
  for (const auto& [text, printable] : cases) EXPECT_EQ(PrintableForLog(text), printable);
}

TEST(PrintableName, PrintableFormIsCutAtAWholeByte) {
  EXPECT_EQ(PrintableForLog(std::string(kMaxPrintableChars, 'a')),
            std::string(kMaxPrintableChars, 'a'))
      << "a form that fits is whole";
  EXPECT_EQ(PrintableForLog(std::string(kMaxPrintableChars + 1, 'a')),
            std::string(kMaxPrintableChars, 'a') + "...");
  const std::string cut = PrintableForLog(std::string(1000, '\n'));
  // Each newline prints as four characters, so the limit is rounded down to whole escapes before
  // the three dots: a limit of 130 would give 32 escapes, 128 + 3 characters.
  EXPECT_EQ(cut.size(), kMaxPrintableChars / 4 * 4 + 3);
  EXPECT_EQ(cut.substr(cut.size() - 7), "\\x0A...");
}

}  // namespace
