// Peers' bytes made safe for JSON, and the token check.
#include <gtest/gtest.h>

#include <string>

#include "admin_auth.h"
#include "admin_text.h"

namespace {

// Table tests for four helpers that work on raw bytes: IsValidUtf8, Base64, SameSecret and
// BearerTokenMatches. Each table pairs an input with its expected answer and leans on the edges,
// such as NUL bytes, truncated sequences, empty strings and near matches. The cases are
// independent, and a failure names its row by label or expected value.
struct Utf8Case {
  const char* label;
  std::string text;
  bool valid;
};

TEST(AdminText, TellsWellFormedUtf8) {
  // Valid and invalid rows meet at the limits: F4 8F BF BF is U+10FFFF, the last code point, and
  // F4 90 80 80 is one past it. C0 AF would spell a slash in two bytes where one is enough, so it
  // is refused as overlong.
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ASCII with a NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"cut at the end", "ab\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"Latin-1", "caf\xE9", false},
  };
  for (const Utf8Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.label;
}

TEST(AdminText, WritesBase64WithPadding) {
  // Three bytes make four characters and a shorter tail is padded with "=", so "f" gives "Zg=="
  // and "fo" gives "Zm8=". The bytes FF FE FD come out as "//79", which pins the standard alphabet
  // with its slash.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD", "//79"},
      {std::string("\0", 1), "AA=="},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(Base64(bytes), encoded) << encoded;
}

struct SecretCase {
  const char* label;
  std::string a;
  std::string b;
  bool same;
};

TEST(AdminAuth, ComparesSecretsWholly) {
  // The NUL-padded row has lengths 2 and 3; a comparison that stopped at the first NUL would call
  // them equal.
  const SecretCase cases[] = {
      {"equal", "s3cret", "s3cret", true},
      {"both empty", "", "", true},
      {"last byte differs", "s3cret", "s3creT", false},
      {"first byte differs", "s3cret", "S3cret", false},
      {"prefix", "s3cret", "s3c", false},
      {"longer", "s3cret", "s3cret!", false},
      {"NUL padded", "ab", std::string("ab\0", 3), false},
      {"one empty", "", "x", false},
  };
  for (const SecretCase& c : cases) {
    EXPECT_EQ(SameSecret(c.a, c.b), c.same) << c.label;
    // Swapped as well, so that the answer cannot depend on which side is the longer one, as it
    // might if only the first argument's length were walked.
    EXPECT_EQ(SameSecret(c.b, c.a), c.same) << c.label << ", swapped";
  }
}

struct BearerCase {
  const char* label;
  // A null pointer stands for a request without the header, which is refused just as an empty
  // header is.
  const char* header;
  bool accepted;
};

TEST(AdminAuth, AcceptsOnlyTheBearerOfTheToken) {
  // The scheme matches in either case, but exactly one space must follow it, and the rest must be
  // the whole token: both a prefix of it and a longer string are refused.
  const BearerCase cases[] = {
      {"the token", "Bearer t0k3n", true},
      {"the scheme in another case", "bearer t0k3n", true},
      {"absent", nullptr, false},
      {"empty", "", false},
      {"scheme only", "Bearer ", false},
      {"wrong token", "Bearer t0k3m", false},
      {"token prefix", "Bearer t0k", false},
      {"token and more", "Bearer t0k3n2", false},
      {"other scheme", "Basic t0k3n", false},
      {"no space", "Bearert0k3n", false},
      {"two spaces", "Bearer  t0k3n", false},
      {"token alone", "t0k3n", false},
  };
  for (const BearerCase& c : cases)
    EXPECT_EQ(BearerTokenMatches(c.header, "t0k3n"), c.accepted) << c.label;
}

}  // namespace
