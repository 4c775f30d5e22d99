/*
 * Tests how CIniConfig reads lines, numbers and whole files, and how ReadSecretFile takes a secret
 * from the first line of a file. Tables of labelled rows cover the rules, and the label in the
 * failure message tells which row broke. The file tests write small files into a temporary folder
 * and load them back. Outputs are often set beforehand to a value that no row expects, so that a
 * test can also prove that a call left them alone.
 */
#include "config/ini_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "config/secret_file.h"
#include "test_support.h"

namespace {

// A row with an empty `key` that is accepted is taken as a header line; otherwise it is a key line
// and `section` is not looked at.
struct LineCase {
  const char* label;
  const char* line;
  bool accepted;
  const char* section;  // expected section output (header lines)
  const char* key;      // expected key output (key lines)
  const char* value;
};

// Some rows fix the order of the rules. "a=1 # see [doc]" is a header, so brackets are looked for
// before the comment is cut off. "a=1 \r" keeps its blank, so the return goes only after trimming.
// Only one return is dropped: "a=1\r2\r" gives "12\r".
const LineCase kLineCases[] = {
    {"empty line", "", false, "", "", ""},
    {"comment line with brackets and equals", "#[x] a=1", false, "", "", ""},
    {"blanks before a comment leave no key", "  #a=1", false, "", "", ""},
    {"plain key", "a=1", true, "", "a", "1"},
    {"blanks around equals and comment", "  port = 7500 # the port", true, "", "port", "7500"},
    {"nothing after equals", "port=", true, "", "port", ""},
    {"letter and equals", "k=", true, "", "k", ""},
    {"empty key", "=value", false, "", "", ""},
    {"no equals", "just words", false, "", "", ""},
    {"tabs trimmed", "\tkey\t=\tvalue\t", true, "", "key", "value"},
    {"header", "[registration service]", true, "registration service", "", ""},
    {"header keeps inner blanks", "[ spaced ]", true, " spaced ", "", ""},
    {"header after blanks", "   [name]", true, "name", "", ""},
    {"brackets in a key line make a header", "a=[x]", true, "x", "", ""},
    {"brackets inside a comment make a header", "a=1 # see [doc]", true, "doc", "", ""},
    {"close before open names the empty section", "]a[", true, "", "", ""},
    {"stray carriage return dropped", "a=1\r", true, "", "a", "1"},
    {"blank before the stray return stays", "a=1 \r", true, "", "a", "1 "},
    {"return at the start of the value stays", "a=\rx", true, "", "a", "\rx"},
    {"only the first return goes", "a=1\r2\r", true, "", "a", "12\r"},
    {"equals inside the value", "a=b=c", true, "", "a", "b=c"},
};

TEST(IniConfigParseLine, FollowsTheLineRules) {
  for (const LineCase& row : kLineCases) {
    // No row expects "?", so one still there after the call means that the output was not written.
    std::string section = "?", key = "?", value = "?";
    const bool accepted = CIniConfig::ParseLine(row.line, section, key, value);
    EXPECT_EQ(accepted, row.accepted) << row.label;
    // What a refused line leaves in the outputs is not part of the rules, so it is not checked.
    if (!accepted) continue;
    if (row.key[0] == '\0') {
      EXPECT_EQ(section, row.section) << row.label;
      EXPECT_EQ(key, "?") << row.label << ": a header writes only the section";
    } else {
      EXPECT_EQ(key, row.key) << row.label;
      EXPECT_EQ(value, row.value) << row.label;
      EXPECT_EQ(section, "?") << row.label << ": a key line writes no section";
    }
  }
}

TEST(IniConfigTrim, StripsOnlyBlanksAndTabs) {
  // A carriage return is not a blank here, which matches the line rules that leave one inside a
  // value.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{" \t a b \t ", "a b"}, {" \t ", ""}, {"\rx\r", "\rx\r"}, {"", ""}};
  for (const auto& row : cases) {
    std::string text = row.in;
    CIniConfig::Trim(text);
    EXPECT_EQ(text, row.out) << "input \"" << row.in << "\"";
  }
}

// The framework builds a new fixture for each test, so tests share no folder. Loaded uses the same
// file name each time: a second call within a test overwrites the file, but configs returned
// earlier keep what they read.
class IniConfigFile : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
  // cannot be used in one that returns a config.
  CIniConfig Loaded(const std::string& content) {
    test_support::WriteFile(dir_.File("register.ini"), content);
    CIniConfig config;
    EXPECT_TRUE(config.Load(dir_.File("register.ini")));
    return config;
  }
  test_support::TempDir dir_;
};

// How the service reads its section: a key's text ("" when missing), and the
// port as atoi reads it (-1 when missing).
std::string ValueOf(const CIniConfig& config, const char* key) {
  // A missing key and a key with an empty value look the same here; tests that must tell them
  // apart call Find themselves.
  const std::string* value = config.Find("registration service", key);
  return value != nullptr ? *value : std::string();
}

// A present but empty or non-numeric port gives 0, so -1 marks a missing one as long as no test
// stores a port of -1.
int PortOf(const CIniConfig& config) {
  const std::string* port = config.Find("registration service", "port");
  return port != nullptr ? CIniConfig::LeadingInt(*port) : -1;
}

TEST_F(IniConfigFile, ReadsAddressAndPortOfTheServiceSection) {
  // The addr of [other] comes first and must not be picked up. The blank before the return in the
  // addr line is gone from the value, although ParseLine alone would keep it, so Load has to take
  // the return of a line end away before the line is trimmed.
  const CIniConfig config = Loaded(
      "# register\r\n[other]\r\naddr=10.0.0.1\r\n[registration service]\r\n"
      "addr = 127.0.0.1 \r\nport=7500\r\nport=7600\r\n");
  EXPECT_EQ(ValueOf(config, "addr"), "127.0.0.1");
  EXPECT_EQ(PortOf(config), 7600) << "the later value of a key wins";
}

TEST_F(IniConfigFile, ConvertsThePortLikeAtoiButHeldAtTheBoundsOfInt) {
  // The rows around the bounds tell holding from wrapping: 4294974796 is 2^32 + 7500, so a
  // conversion cut to 32 bits would turn it into the plausible port 7500 instead of INT_MAX. The
  // row "\r65536" shows that a leading return is skipped like any white space, as atoi does.
  const struct {
    const char* value;
    int port;
  } cases[] = {{"abc", 0},
               {"8080x", 8080},
               {"  -12", -12},
               {"", 0},
               {"+7", 7},
               {"\r65536", 65536},
               {"2147483647", INT_MAX},
               {"-2147483648", INT_MIN},
               {"2147483648", INT_MAX},
               {"4294974796", INT_MAX},
               {"99999999999999999999", INT_MAX},
               {"-99999999999999999999", INT_MIN}};
  for (const auto& row : cases) {
    const CIniConfig config =
        Loaded(std::string("[registration service]\nport=") + row.value + "\n");
    EXPECT_EQ(PortOf(config), row.port) << "port=" << row.value;
  }
}

// The largest accepted number and the first refused one both have 19 digits, so counting digits is
// not enough to catch the overflow. Leading zeros are fine, signs and inner blanks are not.
TEST(IniConfigWholeNumber, TakesOnlyDigitsThatFitInt64) {
  const struct {
    const char* text;
    bool accepted;
    int64_t value;
  } cases[] = {{"0", true, 0},
               {"007", true, 7},
               {"86400", true, 86400},
               {"9223372036854775807", true, INT64_MAX},
               {"9223372036854775808", false, 0},
               {"99999999999999999999", false, 0},
               {"", false, 0},
               {"-1", false, 0},
               {"+1", false, 0},
               {"10x", false, 0},
               {"1.5", false, 0},
               {"1 0", false, 0}};
  for (const auto& row : cases) {
    // Zero would be a poor start value, since a refused text that wrongly wrote 0 would go
    // unnoticed. No row expects -42.
    int64_t value = -42;
    EXPECT_EQ(CIniConfig::ParseWholeNumber(row.text, &value), row.accepted) << row.text;
    EXPECT_EQ(value, row.accepted ? row.value : -42) << row.text;
  }
}

TEST_F(IniConfigFile, AnyKeyOfTheServiceSectionIsFound) {
  const CIniConfig config =
      Loaded("[other]\nkeepalive=1\n[registration service]\nmax_connections = 12 \n");
  EXPECT_EQ(ValueOf(config, "max_connections"), "12");
  EXPECT_EQ(ValueOf(config, "keepalive"), "") << "another section's key";
}

TEST_F(IniConfigFile, MissingSectionOrKeyGivesTheDefaults) {
  const CIniConfig config = Loaded("[registration service]\nother=1\n");
  EXPECT_EQ(ValueOf(config, "addr"), "");
  EXPECT_EQ(PortOf(config), -1);
  // Here the file itself loads, which Loaded checks, and its keys are kept, just not under the
  // section that PortOf asks.
  EXPECT_EQ(PortOf(Loaded("addr=1.2.3.4\nport=1\n")), -1)
      << "keys before any header belong to the unnamed section";
}

TEST_F(IniConfigFile, LastLineWithoutLineFeedIsRead) {
  EXPECT_EQ(PortOf(Loaded("[registration service]\nport=42")), 42);
}

TEST_F(IniConfigFile, RepeatedHeaderAddsToTheSection) {
  // The section is left for [x] and entered again: addr from the first part must survive the
  // second header, and port must land beside it.
  const CIniConfig config =
      Loaded("[registration service]\naddr=127.0.0.1\n[x]\n[registration service]\nport=9\n");
  EXPECT_EQ(ValueOf(config, "addr"), "127.0.0.1");
  EXPECT_EQ(PortOf(config), 9);
}

TEST_F(IniConfigFile, KeysListsEachKeyOfASectionOnce) {
  const CIniConfig config = Loaded(
      "[registration service]\nport=1\naddr=a\n[x]\nother=2\n[registration service]\n"
      "port=3\nbad line\n#port2=4\nexpire=\n");
  // The names come back sorted, not in file order (port, addr, expire). The repeated port is
  // listed once and expire counts despite its empty value, while the line without an equals sign
  // and the commented one add nothing.
  EXPECT_EQ(config.Keys("registration service"),
            (std::vector<std::string>{"addr", "expire", "port"}));
  EXPECT_EQ(config.Keys("x"), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(config.Keys("missing").empty());
}

TEST(IniConfigMissingFile, LoadFailsAndLeavesTheTableEmpty) {
  test_support::TempDir dir;
  CIniConfig config;
  // A good file is loaded first, so that the -1 at the end proves the failed load cleared the
  // table; on a fresh config it would prove nothing.
  test_support::WriteFile(dir.File("a.ini"), "[registration service]\nport=1\n");
  ASSERT_TRUE(config.Load(dir.File("a.ini")));
  EXPECT_FALSE(config.Load(dir.File("missing.ini")));
  EXPECT_EQ(ValueOf(config, "addr"), "");
  EXPECT_EQ(PortOf(config), -1);
}

TEST(IniConfigMissingFile, LoadReportsTheSystemsErrorNumber) {
  test_support::TempDir dir;
  CIniConfig config;
  int error_number = 0;
  EXPECT_FALSE(config.Load(dir.File("missing.ini"), &error_number));
  EXPECT_EQ(error_number, ENOENT);
  EXPECT_FALSE(config.Load(dir.File("no-such-folder/a.ini"), &error_number));
  EXPECT_EQ(error_number, ENOENT);
  test_support::WriteFile(dir.File("a.ini"), "[registration service]\nport=1\n");
  // Not 0, so that a successful load that wrote 0 would show as well.
  error_number = -1;
  EXPECT_TRUE(config.Load(dir.File("a.ini"), &error_number));
  EXPECT_EQ(error_number, -1) << "untouched when the file was read";
}

// A directory opens on some systems but reads nothing: it is no
// configuration, and what was read before is gone as with a missing file.
TEST(IniConfigMissingFile, LoadRefusesAPathThatCannotBeRead) {
  test_support::TempDir dir;
  CIniConfig config;
  test_support::WriteFile(dir.File("a.ini"), "[registration service]\nport=1\n");
  ASSERT_TRUE(config.Load(dir.File("a.ini")));
  int error_number = 0;
  EXPECT_FALSE(config.Load(dir.path(), &error_number));
  EXPECT_NE(error_number, 0);
#ifndef _WIN32
  // The exact number is expected only outside Windows; elsewhere any number but 0 will do.
  EXPECT_EQ(error_number, EISDIR);
#endif
  EXPECT_EQ(PortOf(config), -1);
}

// One file content with the cut expected for `token`.
struct SecretCutCase {
  const char* label;
  const char* content;  // the file, after the header on line 1
  // Used for the cut only. The stored value is looked up in [s] in each row, which is why the rows
  // that put the key under [t] expect nullptr.
  const char* section;  // where the cut is looked for
  SecretCut cut;
  int line;
  const char* stored;  // what the table holds for the key; nullptr: nothing
};

// The secret key is `token`; `plain` is an ordinary key.
const SecretCutCase kSecretCutCases[] = {
    {"whole value", "token=Ab3-x_Y\n", "s", SecretCut::kNone, 0, "Ab3-x_Y"},
    {"blanks around", "  token = Ab3 \n", "s", SecretCut::kNone, 0, "Ab3"},
    {"empty value", "token=\n", "s", SecretCut::kNone, 0, ""},
    {"a leading hash empties it", "token=#leading-hash-secret\n", "s", SecretCut::kComment, 2, ""},
    {"a hash inside cuts it", "token=ab#cdef0123\n", "s", SecretCut::kComment, 2, "ab"},
    {"a hash after blanks", "x=1\ntoken = ab #cd\n", "s", SecretCut::kComment, 3, "ab"},
    {"brackets make a header", "token=a[b]c\n", "s", SecretCut::kHeader, 2, nullptr},
    {"brackets in a comment too", "token=abc # [x]\n", "s", SecretCut::kHeader, 2, nullptr},
    {"the first cut line is kept", "token=a#1\ntoken=b#2\n", "s", SecretCut::kComment, 2, "b"},
    {"a later whole line leaves the cut", "token=a#1\ntoken=whole\n", "s", SecretCut::kComment, 2,
     "whole"},
    {"a commented-out line is no line of the key", "#token=a#b\n  # token=a#b\n", "s",
     SecretCut::kNone, 0, nullptr},
    {"a hash before the equals leaves no key line", "token #=a#b\n", "s", SecretCut::kNone, 0,
     nullptr},
    {"another key with a hash", "plain=ab#cd\n", "s", SecretCut::kNone, 0, nullptr},
    {"a longer name is another key", "token2=ab#cd\n", "s", SecretCut::kNone, 0, nullptr},
    {"case matters", "Token=ab#cd\n", "s", SecretCut::kNone, 0, nullptr},
    {"a carriage return line end", "token=ab#cd\r\n", "s", SecretCut::kComment, 2, "ab"},
    {"noted in its own section", "[t]\ntoken=ab#cd\n", "s", SecretCut::kNone, 0, nullptr},
    {"looked for in that section", "[t]\ntoken=ab#cd\n", "t", SecretCut::kComment, 3, nullptr},
};

TEST_F(IniConfigFile, NotesEachLineOfASecretKeyThatTheCommentOrHeaderRuleCut) {
  for (const SecretCutCase& row : kSecretCutCases) {
    SCOPED_TRACE(row.label);
    test_support::WriteFile(dir_.File("register.ini"), std::string("[s]\n") + row.content);
    CIniConfig config;
    // Declared before Load, since cuts are noted for declared keys only; the second config below
    // loads the same file without this call to show it.
    config.DeclareSecretKey("token");
    ASSERT_TRUE(config.Load(dir_.File("register.ini")));
    const SecretLineCut cut = config.FindSecretCut(row.section, "token");
    EXPECT_EQ(cut.cut, row.cut);
    EXPECT_EQ(cut.line, row.line);
    // `plain` is not declared, so even the row that has a hash in its value must report nothing
    // for it.
    EXPECT_EQ(config.FindSecretCut(row.section, "plain").cut, SecretCut::kNone);
    const std::string* stored = config.Find("s", "token");
    if (row.stored == nullptr) {
      EXPECT_EQ(stored, nullptr);
    } else {
      // ASSERT stops the test here, because the next line reads through the pointer.
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(*stored, row.stored) << "the table reads as without the declaration";
    }

    // Without the declaration nothing is noted.
    CIniConfig undeclared;
    ASSERT_TRUE(undeclared.Load(dir_.File("register.ini")));
    EXPECT_EQ(undeclared.FindSecretCut(row.section, "token").cut, SecretCut::kNone);
  }
}

// Within one file a later whole line does not undo a cut, as the table above shows. Across files
// it must: b.ini holds the key whole, so a cut still reported after it could only come from a.ini.
TEST_F(IniConfigFile, EachLoadForgetsTheCutsOfTheFileBefore) {
  CIniConfig config;
  config.DeclareSecretKey("token");
  test_support::WriteFile(dir_.File("a.ini"), "[s]\ntoken=ab#cd\n");
  test_support::WriteFile(dir_.File("b.ini"), "[s]\ntoken=abcd\n");
  ASSERT_TRUE(config.Load(dir_.File("a.ini")));
  ASSERT_EQ(config.FindSecretCut("s", "token").cut, SecretCut::kComment);
  ASSERT_TRUE(config.Load(dir_.File("b.ini")));
  EXPECT_EQ(config.FindSecretCut("s", "token").cut, SecretCut::kNone);
  EXPECT_FALSE(config.Load(dir_.File("missing.ini")));
  EXPECT_EQ(config.FindSecretCut("s", "token").cut, SecretCut::kNone);
}

// The texts are std::string because the rows at the length bound are built at run time. `secret`
// is compared only when the result is kRead.
struct SecretFileCase {
  const char* label;
  std::string content;
  SecretFileResult result;
  std::string secret;
};

TEST(SecretFile, ReadsTheWholeFirstLine) {
  // Exactly at the bound. The line end does not count towards it, so this text plus a line feed is
  // read, and one byte more is too long. Unlike a value in the ini file, the line keeps its
  // hashes, brackets and outer blanks.
  const std::string longest(kMaxSecretBytes, 'k');
  const SecretFileCase cases[] = {
      {"one line", "Ab3#x[y]z=w\n", SecretFileResult::kRead, "Ab3#x[y]z=w"},
      {"no line end", "#leading-hash", SecretFileResult::kRead, "#leading-hash"},
      {"blanks kept", " a b \t\n", SecretFileResult::kRead, " a b \t"},
      {"CR LF", "secret\r\nnext\n", SecretFileResult::kRead, "secret"},
      {"a lone CR ends it", "sec\rret\n", SecretFileResult::kRead, "sec"},
      {"only the first line", "one\ntwo\n", SecretFileResult::kRead, "one"},
      {"at the bound", longest + "\n", SecretFileResult::kRead, longest},
      {"past the bound", longest + "k\n", SecretFileResult::kTooLong, ""},
      {"past the bound, no line end", longest + longest, SecretFileResult::kTooLong, ""},
      {"empty file", "", SecretFileResult::kEmpty, ""},
      {"empty first line", "\nsecret\n", SecretFileResult::kEmpty, ""},
      {"CR first", "\r\nsecret\n", SecretFileResult::kEmpty, ""},
  };
  test_support::TempDir dir;
  for (const SecretFileCase& row : cases) {
    SCOPED_TRACE(row.label);
    test_support::WriteFile(dir.File("token"), row.content);
    // The secret is written only on kRead; an empty or too long line must leave this text in
    // place.
    std::string secret = "untouched";
    // Must survive in all these rows: an empty or too long secret is no error of the system, so no
    // number is reported for it.
    int error_number = -1;
    EXPECT_EQ(ReadSecretFile(dir.File("token"), &secret, &error_number), row.result);
    EXPECT_EQ(secret, row.result == SecretFileResult::kRead ? row.secret : "untouched");
    EXPECT_EQ(error_number, -1);
  }
}

TEST(SecretFile, AFileThatCannotBeReadGivesTheSystemsErrorNumber) {
  test_support::TempDir dir;
  std::string secret = "untouched";
  int error_number = 0;
  EXPECT_EQ(ReadSecretFile(dir.File("missing"), &secret, &error_number),
            SecretFileResult::kUnreadable);
  EXPECT_EQ(error_number, ENOENT);
  // Set back, or the ENOENT of the first call would satisfy the check for the directory.
  error_number = 0;
  EXPECT_EQ(ReadSecretFile(dir.path(), &secret, &error_number), SecretFileResult::kUnreadable);
  EXPECT_NE(error_number, 0) << "a directory";
  // Checked once at the end, which covers both failed calls.
  EXPECT_EQ(secret, "untouched");
}

}  // namespace
