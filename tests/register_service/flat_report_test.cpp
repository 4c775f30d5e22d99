// The quick reader of flat reports against the JSON library's reader: on
// every text it reads, both give the same name and record; every other text
// it declines, leaving it to the library.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flat_report.h"
#include "state_report.h"

namespace {

// What one reader made of a text. The name and record are compared only when the flat reader has
// read it.
struct Outcome {
  bool read = false;
  std::string name;
  ServerInfo info;
};

Outcome ByLibrary(const std::string& text) {
  Outcome outcome;
  // Zeroed byte for byte, padding included, because ExpectSameAsLibrary compares the records with
  // memcmp; stray bytes in either would look like a difference.
  std::memset(&outcome.info, 0, sizeof(outcome.info));
  outcome.read = ReadStateReportWithJsonLibrary(text, &outcome.name, &outcome.info);
  return outcome;
}

Outcome ByFlatReader(const std::string& text) {
  Outcome outcome;
  std::memset(&outcome.info, 0, sizeof(outcome.info));
  outcome.read = ReadFlatReport(text, &outcome.name, &outcome.info) == FlatReport::kRead;
  return outcome;
}

std::string Describe(const std::string& text) {
  std::string shown;
  // Only the first 200 bytes are shown. The loop variable is unsigned so that the shift gives an
  // index from 0 to 15 for bytes past 0x7f as well: 0xc3 is shown as \xc3, where a negative char
  // would index before the table.
  for (unsigned char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    }
  }
  return shown;
}

// The flat reader read `text`: the library must read it the same way.
void ExpectSameAsLibrary(const std::string& text, const Outcome& flat) {
  const Outcome library = ByLibrary(text);
  // Accepting more than the library does is as much a failure as reading a different value. The
  // assertion leaves only this function, so a caller with a loop must look for the failure itself.
  ASSERT_TRUE(library.read) << "the library refuses what the flat reader read: " << Describe(text);
  EXPECT_EQ(flat.name, library.name) << Describe(text);
  // Compares every byte of the record, not just the texts up to their NUL, so anything left behind
  // the end of a field counts as a difference too.
  EXPECT_EQ(std::memcmp(&flat.info, &library.info, sizeof(ServerInfo)), 0)
      << Describe(text) << "\n flat: addr=" << flat.info.addr << " state=" << flat.info.state
      << " port=" << flat.info.port << " time=" << flat.info.time
      << "\n library: addr=" << library.info.addr << " state=" << library.info.state
      << " port=" << library.info.port << " time=" << library.info.time;
}

struct Row {
  const char* label;
  std::string text;
};

TEST(FlatReport, ReadsTheCommonShapesAsTheLibraryDoes) {
  // No expected values are listed: the library's result is the measure, and labels such as "reads
  // zero" only say what to look for. Texts with a NUL inside are built with their length, 29 and
  // 15 bytes, since the literal alone would stop at the NUL. The number cases sit at the edges of
  // int32 and uint32, with 18 digits as the longest number the flat reader takes.
  const std::vector<Row> cases = {
      {"the benchmark's report",
       R"({"server":"server7","addr":"127.0.0.1","port":7007,"state":"OPEN","time":1700000007})"},
      {"empty object", "{}"},
      {"spaces everywhere", " \t\r\n{ \"server\" : \"s\" ,\n\"port\"\t:\r1 } \n"},
      {"other members ignored", R"({"x":1,"server":"s","y":"z","w":true,"v":null})"},
      {"last of a name counts", R"({"server":"a","port":1,"server":"b","port":2})"},
      {"true and false", R"({"server":true,"addr":false,"state":true,"port":true,"time":false})"},
      {"null members", R"({"server":null,"addr":null,"port":null,"time":null})"},
      {"numbers as texts read empty", R"({"server":5,"addr":-1,"state":0})"},
      {"texts as numbers read zero", R"({"port":"7","time":"8"})"},
      {"negative time reads zero", R"({"time":-1,"port":-1})"},
      {"minus zero", R"({"port":-0,"time":-0})"},
      {"int32 limits", R"({"port":-2147483648,"time":2147483647})"},
      {"past int32", R"({"port":2147483648,"time":4294967295})"},
      {"past uint32", R"({"port":-2147483649,"time":4294967296})"},
      {"eighteen digits", R"({"port":999999999999999999,"time":-999999999999999999})"},
      {"raw control bytes and UTF-8",
       std::string("{\"server\":\"a\x01\tb\",\"addr\":\"\xc3\xa9\xff\"}")},
      {"an embedded NUL", std::string("{\"server\":\"a\0b\",\"addr\":\"x\0y\"}", 29)},
      {"a key with a NUL is another key", std::string("{\"server\0\":\"a\"}", 15)},
      {"long texts cut to their fields",
       "{\"addr\":\"" + std::string(100, 'a') + "\",\"state\":\"" + std::string(40, 's') + "\"}"},
      {"empty key", R"({"":1,"server":"s"})"},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.label);
    const Outcome flat = ByFlatReader(row.text);
    // Declining would still lead a caller to the right result through the library, but these
    // shapes are the ones the quick reader is there for, so here it is a failure.
    ASSERT_TRUE(flat.read) << Describe(row.text);
    ExpectSameAsLibrary(row.text, flat);
  }
}

TEST(FlatReport, DeclinesEverythingElse) {
  // Declined does not mean invalid: an escape, 1.5, 1e3 or a nested object is good JSON that is
  // left to the library. Nineteen digits are declined by their count, whatever the value: any 18
  // digits fit a signed 64-bit integer, while 19 may not.
  const std::vector<Row> cases = {
      {"empty", ""},
      {"spaces only", "  "},
      {"an array", "[1]"},
      {"a number", "1"},
      {"a string", "\"x\""},
      {"an escape in a value", R"({"server":"a\"b"})"},
      {"an escape in a key", R"({"serv\u0065r":"a"})"},
      {"a real", R"({"port":1.5})"},
      {"an exponent", R"({"port":1e3})"},
      {"a capital exponent", R"({"port":1E3})"},
      {"a leading zero", R"({"port":007})"},
      {"nineteen digits", R"({"time":1234567890123456789})"},
      {"a plus sign", R"({"port":+1})"},
      {"a lone minus", R"({"port":-})"},
      {"a nested object", R"({"server":"s","x":{}})"},
      {"a nested array", R"({"x":[1]})"},
      {"a line comment", "{\"server\":\"s\"} // after"},
      {"a block comment", "{/* c */\"server\":\"s\"}"},
      {"text after the object", R"({"server":"s"} x)"},
      {"a second object", R"({"server":"s"}{})"},
      {"a trailing comma", R"({"server":"s",})"},
      {"an empty key's trailing comma", R"({"":1,})"},
      {"a missing colon", R"({"server" "s"})"},
      {"a missing comma", R"({"server":"s" "port":1})"},
      {"unterminated string", R"({"server":"s)"},
      {"unterminated object", R"({"server":"s")"},
      {"a misspelt literal", R"({"server":tru})"},
      {"a literal run on", R"({"server":truex})"},
      {"a number run on", R"({"port":12a})"},
      {"a byte order mark", "\xef\xbb\xbf{}"},
      {"single quotes", "{'server':'s'}"},
      {"a bare key", "{server:\"s\"}"},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.label);
    // Both outputs start with values no case contains, to show that a declined text changes
    // neither. The row with text after the object has a complete server member before the fault,
    // so the reader may not store members in the caller's outputs as it goes.
    std::string name = "untouched";
    ServerInfo info{};
    info.port = 99;
    EXPECT_EQ(ReadFlatReport(row.text, &name, &info), FlatReport::kDeclined) << Describe(row.text);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(info.port, 99);
  }
}

// Documents put together from pieces the two readers might see differently,
// then cut and mutated at random: wherever the flat reader reads one, the
// library must read it and agree.
TEST(FlatReport, AgreesWithTheLibraryOnGeneratedDocuments) {
  // clang-format off
  const std::vector<std::string> keys = {"\"server\"", "\"addr\"", "\"state\"", "\"port\"",
                                         "\"time\"", "\"x\"", "\"\"", "\"Server\"", "\"port \""};
  // Many of the numbers stand in pairs on either side of a limit, such as 2147483647 and
  // 2147483648, or 18 and 19 nines. Others are broken on purpose, such as 00, tru, +1 and .5, so
  // that a document may be bad in one member and good in the rest.
  const std::vector<std::string> values = {
      "\"s\"", "\"OPEN\"", "\"\"", "\"a\\\"b\"", "\"\\u0041\"", "\"tab\tin\"", "0", "-0", "7",
      "-7", "00", "01", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
      "4294967296", "999999999999999999", "9999999999999999999", "1.5", "-1.5", "1e2", "1E2",
      "true", "false", "null", "tru", "nul", "{}", "[]", "[1,2]", "{\"a\":1}", "-", "+1", ".5"};
  // clang-format on
  const std::vector<std::string> spaces = {"", "", "", " ", "\n", "\t", "\r\n ", "/**/", "\v"};
  // Default-constructed, so it has the same seed in every run, and a failing document comes up
  // again on the next run with the same standard library.
  std::mt19937 random;
  // Every entry is equally likely, so one listed more than once is picked more often: the empty
  // string fills three of the nine places in spaces, and a third of those picks add nothing. The
  // comment and the vertical tab in that list are not JSON white space.
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  // Counts the documents that were really compared. The test asks for more than 100000 / 40 = 2500
  // of them, or a reader that declined everything would pass.
  int read_by_flat = 0;
  constexpr int kDocuments = 100000;
  for (int n = 0; n < kDocuments; ++n) {
    std::string text = pick(spaces) + "{" + pick(spaces);
    // From no member to six, with keys drawn independently, so a name may occur twice in a
    // document and the rule that the last one counts is tried as well.
    const int members = std::uniform_int_distribution<int>(0, 6)(random);
    for (int m = 0; m < members; ++m) {
      if (m > 0) text += pick(spaces) + "," + pick(spaces);
      text += pick(keys) + pick(spaces) + ":" + pick(spaces) + pick(values);
    }
    text += pick(spaces) + "}" + pick(spaces);
    // Of six equally likely draws one cuts the text, one replaces a byte and four leave it whole,
    // so about two thirds of the documents stay as they were built.
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
      case 0:  // cut short
        // The new length may be 0, which leaves an empty text, or the full size, which cuts
        // nothing.
        text.resize(std::uniform_int_distribution<size_t>(0, text.size())(random));
        break;
      case 1: {  // one byte replaced
        // Without a byte to replace, size() - 1 would wrap round to a huge index.
        if (text.empty()) break;
        const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(random);
        text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        break;
      }
      default:
        break;
    }
    const Outcome flat = ByFlatReader(text);
    // A declined document proves nothing here and is no failure; which shapes have to be read is
    // fixed by the table of common shapes.
    if (!flat.read) continue;
    ++read_by_flat;
    ExpectSameAsLibrary(text, flat);
    // The assertion in ExpectSameAsLibrary returns from that function only. Without this check the
    // loop would run on and could repeat the failure for thousands of documents.
    if (HasFatalFailure()) return;
  }
  // The comparison means something only if the flat reader took a good
  // share of the documents.
  EXPECT_GT(read_by_flat, kDocuments / 40);
}

}  // namespace
