// The admin token as the controller reads it from its configuration: inline
// or from a file, and every way a secret could be read wrongly refusing
// the start with a line that never holds it.
#include "secret_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "config/secret_file.h"
#include "platform/platform.h"
#include "register.h"
#include "test_support.h"

namespace {

constexpr char kHead[] = "[registration service]\naddr=127.0.0.1\nport=7500\n";
// How every refusal in these tests begins; the key and the reason follow.
constexpr char kLine[] = "ERROR, (CRegister::Init) bad value of key ";

// Every '@' of `text` becomes the test's directory.
std::string InDir(std::string text, const std::string& dir) {
  // The search goes on behind the inserted path. Starting over from the beginning would find an
  // '@' inside the path itself and replace it without end.
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

// Only the file's owner may read it, so no warning joins the lines.
void WriteOwnersOnly(const std::string& path, const std::string& content) {
  test_support::WriteFile(path, content);
  // Without an option the call replaces the permissions, so whatever the group and others were
  // given when the file was created is taken away.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

struct TokenCase {
  const char* label;
  const char* lines;       // after the head; '@' is the test's directory
  const char* file;        // written to @/token; nullptr: none
  // An empty text differs from nullptr: the start goes ahead, and the token is empty.
  const char* token;       // read; nullptr: the start is refused
  // May be just the beginning of the message, as the log is searched for it as a part of a line. A
  // std::string because one row is put together at run time.
  std::string error_line;  // the refusal's line after kLine; '@' as above
  const char* hidden;      // must appear in no line
};

// These two live as long as the program, so the pointers the table takes from them with c_str()
// stay valid.
const std::string kLongest(kMaxSecretBytes, 'k');
// One byte over the bound; the newline ends the line and is not counted.
const std::string kTooLong = kLongest + "k\n";

TEST(SecretConfiguration, TheTokenIsReadWholeOrTheStartIsRefusedWithoutIt) {
  // The wording for a missing file belongs to the system, so it is asked for here and not written
  // into the row.
  const std::string no_such_file = platform::ErrorText(ENOENT);
  // A cut line refuses the start even if a later line gives the secret whole, because the first
  // mistake would otherwise go unseen; the same line in another section does not matter. Inline,
  // the blanks around the value are dropped. From a file only the first line counts, without its
  // CR LF, and '#' and brackets are part of the token, but a blank at either end is refused and
  // not trimmed.
  const TokenCase cases[] = {
      {"no token", "", nullptr, "", "", ""},
      {"inline", "admin_token = Vq3-token_8Zp \n", nullptr, "Vq3-token_8Zp", "", ""},
      {"a leading hash", "admin_token=#leading-hash-secret\n", nullptr, nullptr,
       "admin_token in section [registration service]: not shown (the '#' after the '=' on line "
       "4 begins a comment and cuts the secret; keep it in the file named by admin_token_file)",
       "leading-hash-secret"},
      {"a hash inside", "x=1\nadmin_token=ab#cdef0123\n", nullptr, nullptr,
       "admin_token in section [registration service]: not shown (the '#' after the '=' on line "
       "5 begins a comment",
       "cdef0123"},
      {"brackets", "admin_token=Zx[q]7w\n", nullptr, nullptr,
       "admin_token in section [registration service]: not shown (the '[' and ']' on line 4 "
       "make the line a section header; keep the secret in the file named by admin_token_file)",
       "Zx[q]7w"},
      {"cut, then whole", "admin_token=ab#cd\nadmin_token=abcdef\n", nullptr, nullptr,
       "admin_token in section [registration service]: not shown (the '#' after the '=' on line "
       "4 ",
       "abcdef"},
      {"empty", "admin_token=\n", nullptr, nullptr,
       "admin_token in section [registration service]: empty (a secret cannot be empty; leave "
       "the key out for none)",
       ""},
      {"only blanks", "admin_token= \t\n", nullptr, nullptr,
       "admin_token in section [registration service]: empty (", ""},
      {"a cut line of another section", "[other]\nadmin_token=ab#cd\n", nullptr, "", "", ""},
      {"from a file, '#' and brackets kept", "admin_token_file=@/token\n", "#a b[c]=d#\n",
       "#a b[c]=d#", "", ""},
      {"from a file ending in CR LF", "admin_token_file = @/token\n", "Vq3\r\nnext\n", "Vq3", "",
       ""},
      {"from a file at the bound", "admin_token_file=@/token\n", kLongest.c_str(), kLongest.c_str(),
       "", ""},
      {"both keys", "admin_token=abc123\nadmin_token_file=@/token\n", "def456\n", nullptr,
       "admin_token_file in section [registration service]: @/token (admin_token is set as well; "
       "keep one)",
       "abc123"},
      {"both keys, the file first", "admin_token_file=@/token\nadmin_token=abc123\n", "def456\n",
       nullptr, "admin_token_file in section [registration service]: @/token (admin_token is set",
       "def456"},
      {"a file that is not there", "admin_token_file=@/absent\n", nullptr, nullptr,
       "admin_token_file in section [registration service]: @/absent (cannot read the file: " +
           no_such_file + ")",
       ""},
      {"an empty file", "admin_token_file=@/token\n", "", nullptr,
       "admin_token_file in section [registration service]: @/token (the file's first line is "
       "empty)",
       ""},
      {"an empty first line", "admin_token_file=@/token\n", "\nsecond-line\n", nullptr,
       "admin_token_file in section [registration service]: @/token (the file's first line is "
       "empty)",
       "second-line"},
      {"a first line too long", "admin_token_file=@/token\n", kTooLong.c_str(), nullptr,
       "admin_token_file in section [registration service]: @/token (the file's first line is "
       "longer than 4096 bytes)",
       ""},
      {"from a file, a tab inside kept", "admin_token_file=@/token\n", "ab\tcd\n", "ab\tcd", "",
       ""},
      {"a file's token ending in a blank", "admin_token_file=@/token\n", "Vq3-token \n", nullptr,
       "admin_token_file in section [registration service]: @/token (the token begins or ends "
       "with a blank or holds a control character, which no Authorization header can carry)",
       "Vq3-token"},
      {"a file's token beginning with a tab", "admin_token_file=@/token\n", "\tVq3-token\n",
       nullptr, "admin_token_file in section [registration service]: @/token (the token begins",
       "Vq3-token"},
      {"a file's token holding a control character", "admin_token_file=@/token\n", "Vq3\x01token\n",
       nullptr, "admin_token_file in section [registration service]: @/token (the token begins",
       "Vq3"},
      {"an empty path", "admin_token_file=\n", nullptr, nullptr,
       "admin_token_file in section [registration service]: empty (the path of a file holding "
       "the secret)",
       ""},
  };
  for (const TokenCase& row : cases) {
    SCOPED_TRACE(row.label);
    // A directory for each row, so a token file from an earlier row cannot be found by a later
    // one.
    test_support::TempDir dir;
    // nullptr writes no file, while an empty text writes an empty one; the two are refused with
    // different messages.
    if (row.file != nullptr) WriteOwnersOnly(dir.File("token"), row.file);
    test_support::WriteFile(dir.File("register.ini"), kHead + InDir(row.lines, dir.path()));
    test_support::LogCapture log;
    CRegister service;
    const bool read = service.ReadConfiguration(dir.File("register.ini"));
    EXPECT_EQ(read, row.token != nullptr);
    // Both are asked because the check above lets the test go on: a start that succeeds against
    // expectation has a null token here, which must not be compared.
    if (read && row.token != nullptr) {
      EXPECT_EQ(service.configuration().admin_token, row.token);
      // front() is evaluated only when the check fails, and then there is at least one line.
      EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    }
    if (row.token == nullptr) {
      // The expected line has to appear once, and the count of all errors below shows that no
      // other came with it.
      EXPECT_EQ(log.Count(kLine + InDir(row.error_line, dir.path())), 1);
      EXPECT_EQ(log.Count("ERROR"), 1) << "one line";
    }
    // Rows with nothing to hide are skipped, since searching for an empty text would prove
    // nothing.
    if (row.hidden[0] != '\0') {
      EXPECT_EQ(log.Count(row.hidden), 0) << "the secret was logged";
    }
  }
}

// A secret's line read as a header hides the keys after it in another
// section: the refusal names the secret's line, not the port it hid.
TEST(SecretConfiguration, ACutSecretIsNamedBeforeTheKeysItsHeaderHid) {
  test_support::TempDir dir;
  test_support::WriteFile(dir.File("register.ini"),
                          "[registration service]\nadmin_token=Zx[q]7w\naddr=127.0.0.1\n"
                          "port=7500\n");
  test_support::LogCapture log;
  CRegister service;
  EXPECT_FALSE(service.ReadConfiguration(dir.File("register.ini")));
  EXPECT_EQ(log.Count(std::string(kLine) +
                      "admin_token in section [registration service]: not shown (the '[' and ']' "
                      "on line 2 make the line a section header"),
            1);
  // A second error would mean that the keys under the false header were reported as missing too.
  EXPECT_EQ(log.Count("ERROR"), 1) << log.Lines().back();
}

#if !defined(_WIN32)
// Left out on Windows, where std::filesystem::permissions changes only the read-only attribute and
// cannot express who may read.
TEST(SecretConfiguration, AFileOthersMayReadIsUsedWithAWarning) {
  // The added bits turn the owner's 0600 into 0600, 0640 and 0604. Only the last one warns;
  // reading by the group is accepted silently.
  const struct {
    const char* label;
    std::filesystem::perms others;
    int warnings;
  } cases[] = {
      {"owner only", std::filesystem::perms::none, 0},
      {"group may read", std::filesystem::perms::group_read, 0},
      {"everyone may read", std::filesystem::perms::others_read, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    test_support::TempDir dir;
    WriteOwnersOnly(dir.File("token"), "s3cret#1\n");
    // Adds to the owner's permissions; replacing them would take away the owner's own right to
    // read the file.
    std::filesystem::permissions(dir.File("token"), row.others, std::filesystem::perm_options::add);
    test_support::WriteFile(dir.File("register.ini"),
                            kHead + InDir("admin_token_file=@/token\n", dir.path()));
    test_support::LogCapture log;
    CRegister service;
    ASSERT_TRUE(service.ReadConfiguration(dir.File("register.ini")));
    // The warning does not stop the start, and the '#' arrives uncut because the token comes from
    // a file.
    EXPECT_EQ(service.configuration().admin_token, "s3cret#1");
    EXPECT_EQ(log.Count("WARN, (CRegister::Init) key admin_token_file in section [registration "
                        "service]: every user of the system may read " +
                        dir.File("token") + "; let only the service's own user read it"),
              row.warnings);
    // Counts every line, so the warning, where there is one, is all that was logged.
    EXPECT_EQ(log.Lines().size(), static_cast<size_t>(row.warnings));
  }
}
#endif

}  // namespace
