// Reading report and answer texts that a peer controls: the JSON library's
// own nesting limit, wherever comments put the brackets, in the service's
// readers and the client library's; and the longest text the service gives
// the library to read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "state_json.h"
#include "state_report.h"

namespace {

// `levels` levels of arrays, the outermost first.
std::string Arrays(int levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

struct Reader {
  const char* label;
  // The member every document starts with, so that the reader takes it.
  const char* first_member;
  // Reads `text`; false when refused, with the outputs left as they were.
  std::function<bool(const std::string&)> reads;
};

bool ServiceReads(const std::string& text) {
  std::string name = "untouched";
  ServerInfo info{};
  info.port = 99;
  const ReportReading reading = ReadStateReport(text, &name, &info);
  if (reading == ReportReading::kRead) return true;
  EXPECT_EQ(reading, ReportReading::kInvalid);
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(info.port, 99);
  return false;
}

bool LibraryReads(const std::string& text) {
  std::string name = "untouched";
  ServerInfo info{};
  info.port = 99;
  if (ReadStateReportWithJsonLibrary(text, &name, &info)) return true;
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(info.port, 99);
  return false;
}

bool ClientReads(const std::string& text) {
  regclient::LookupAnswer answer;
  answer.des = "untouched";
  if (regclient::ReadLookupAnswer(text, &answer)) return true;
  EXPECT_EQ(answer.des, "untouched");
  return false;
}

const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = {
      {"service", "\"server\":\"x\"", ServiceReads},
      {"service, JSON library alone", "\"server\":\"x\"", LibraryReads},
      {"client library", "\"result\":0", ClientReads},
  };
  return readers;
}

struct CommentShape {
  const char* label;
  const char* before_nesting;  // between the member's colon and its value
  const char* after_text;      // after the closing brace
};

// A line comment ends at CR, at LF or at the end of the text: whatever
// follows it is read, and a scanner ending it only at LF would not count
// those brackets.
TEST(StateReport, CommentsHideNoNestingFromTheLibraryLimit) {
  const std::vector<CommentShape> shapes = {
      {"line comment ended by CR", "//c\r", ""},
      {"line comment ended by CR LF", "//c\r\n", ""},
      {"line comment ended by LF", "//c\n", ""},
      {"block comment", "/*c*/", ""},
      {"line comment at the end of the text", "", "//c"},
      {"line comment ended by CR at the end of the text", "", "//c\r"},
  };
  for (const Reader& reader : Readers()) {
    for (const CommentShape& shape : shapes) {
      // The object is level 1; its member's arrays take the rest.
      for (const int levels : {kMaxReportNesting, kMaxReportNesting + 1}) {
        SCOPED_TRACE(std::string(reader.label) + ", " + shape.label + ", " +
                     std::to_string(levels) + " levels");
        const std::string text = std::string("{") + reader.first_member +
                                 ",\"a\":" + shape.before_nesting + Arrays(levels - 1) + "}" +
                                 shape.after_text;
        EXPECT_EQ(reader.reads(text), levels <= kMaxReportNesting);
      }
    }
  }
}

struct Document {
  const char* label;
  std::string members;  // after the reader's first member, up to the brace
  bool read;
};

TEST(StateReport, ValuesMayNestAsDeepAsTheLibraryLimit) {
  const int inner = kMaxReportNesting - 1;  // levels below the object's own
  std::string objects;
  std::string closing;
  for (int level = 0; level < inner - 1; ++level) {
    objects += "{\"a\":";
    closing += "}";
  }
  const std::vector<Document> documents = {
      {"empty arrays at the limit", ",\"a\":" + Arrays(inner), true},
      {"empty arrays past the limit", ",\"a\":" + Arrays(inner + 1), false},
      {"a number at the limit", ",\"a\":" + Arrays(inner - 1, "1"), true},
      {"a number past the limit", ",\"a\":" + Arrays(inner, "1"), false},
      {"objects at the limit", ",\"a\":" + objects + "{}" + closing, true},
      {"objects past the limit", ",\"a\":" + objects + "{\"a\":{}}" + closing, false},
      {"brackets in a string", ",\"a\":\"" + std::string(2 * kMaxReportNesting, '[') + "\"", true},
      {"brackets in a block comment", ",\"a\":1/*" + std::string(2 * kMaxReportNesting, '[') + "*/",
       true},
      {"unclosed arrays past the limit", ",\"a\":" + std::string(inner + 1, '['), false},
  };
  for (const Reader& reader : Readers()) {
    for (const Document& document : documents) {
      SCOPED_TRACE(std::string(reader.label) + ", " + document.label);
      const std::string text = std::string("{") + reader.first_member + document.members + "}";
      EXPECT_EQ(reader.reads(text), document.read);
    }
  }
}

struct SizedReport {
  const char* label;
  std::string text;
  ReportReading reading;
  const char* name;  // when read
};

// A report of exactly `length` bytes, `head` and then a string member
// padded to fit.
std::string Padded(const std::string& head, size_t length) {
  const std::string open = ",\"pad\":\"";
  const std::string close = "\"}";
  return head + open + std::string(length - head.size() - open.size() - close.size(), 'p') + close;
}

TEST(StateReport, TheLibraryReadsTextsTheFlatReaderDeclinesUpToTheBound) {
  const std::string real_member = "{\"server\":\"r\",\"port\":7.5";  // a real: not flat
  const std::string broken = "{\"server\":\"b\",\"port\":[";         // never closed
  const std::vector<SizedReport> reports = {
      {"not flat, at the bound", Padded(real_member, kMaxLibraryReportBytes), ReportReading::kRead,
       "r"},
      {"not flat, one byte past", Padded(real_member, kMaxLibraryReportBytes + 1),
       ReportReading::kTooLong, ""},
      {"not flat, 1 MiB", Padded(real_member, 1 << 20), ReportReading::kTooLong, ""},
      {"invalid, at the bound", Padded(broken, kMaxLibraryReportBytes), ReportReading::kInvalid,
       ""},
      {"invalid, one byte past", Padded(broken, kMaxLibraryReportBytes + 1),
       ReportReading::kTooLong, ""},
      {"flat, 1 MiB", Padded("{\"server\":\"f\",\"port\":7", 1 << 20), ReportReading::kRead, "f"},
  };
  for (const SizedReport& report : reports) {
    SCOPED_TRACE(report.label);
    std::string name = "untouched";
    ServerInfo info{};
    info.port = 99;
    EXPECT_EQ(ReadStateReport(report.text, &name, &info), report.reading);
    if (report.reading == ReportReading::kRead) {
      EXPECT_EQ(name, report.name);
      EXPECT_EQ(info.port, 7);
    } else {
      EXPECT_EQ(name, "untouched");
      EXPECT_EQ(info.port, 99);
    }
  }
}

// The bound is the service's, not the reference's: the library alone still
// reads a long text, so the flat reader is held to it at every length.
TEST(StateReport, TheLibraryAloneReadsALongText) {
  const std::string text = Padded("{\"server\":\"r\",\"port\":7.5", 1 << 20);
  std::string name;
  ServerInfo info{};
  ASSERT_TRUE(ReadStateReportWithJsonLibrary(text, &name, &info));
  EXPECT_EQ(name, "r");
  EXPECT_EQ(info.port, 7);
}

}  // namespace
