// The client library's reader of server-sent events: the change stream's
// own events, the format's other rules and the comments handed over when
// asked, each input fed whole, a byte at a time and cut in two at every
// place, since a stream arrives in pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_stream.h"

namespace {

using regclient::CEventStreamParser;
using regclient::ServerSentEvent;
using namespace std::string_literals;

using Comments = CEventStreamParser::Comments;

// "[id|event|data]" for an event, "(data)" for a comment.
std::string Describe(const std::vector<ServerSentEvent>& events) {
  std::string text;
  for (const ServerSentEvent& event : events) {
    // The id and type of a comment are written too, though none is expected: a comment that
    // carried the id 3 would read "(3note)" and fail the comparison.
    if (event.comment)
      text += "(" + event.id + event.event + event.data + ")";
    else
      text += "[" + event.id + "|" + event.event + "|" + event.data + "]";
  }
  return text;
}

// One parser takes all the pieces and one list gathers the events, so a line or event begun in one
// piece has to be finished by the next. A refused piece fails the test but the rest is still fed.
std::string Parse(const std::vector<std::string>& pieces, Comments comments) {
  CEventStreamParser parser(regclient::kMaxEventBytes, comments);
  std::vector<ServerSentEvent> events;
  for (const std::string& piece : pieces) EXPECT_TRUE(parser.Feed(piece, &events));
  return Describe(events);
}

// The stream is a std::string and not a C string because one case holds a NUL byte, at which a C
// string would end.
struct Case {
  const char* label;
  std::string stream;
  std::string events;  // Describe() of what it yields
};

// Each case's stream fed whole, a byte at a time and cut in two at every
// place.
void ExpectEveryCutYieldsTheEvents(const std::vector<Case>& cases,
                                   Comments comments = Comments::kDropped) {
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Parse({row.stream}, comments), row.events);
    std::vector<std::string> bytes;
    // Each piece is built as one copy of the byte, so that a NUL makes a piece of length 1 and is
    // not lost.
    for (const char c : row.stream) bytes.emplace_back(1, c);
    EXPECT_EQ(Parse(bytes, comments), row.events) << "a byte at a time";
    // The cut runs from 1 to size - 1, so neither piece is empty: "data\n\n" has six bytes and is
    // cut in five ways. Some cuts fall between a CR and its LF, which must still count as one line
    // end, and some inside the byte-order mark.
    for (std::size_t cut = 1; cut < row.stream.size(); ++cut) {
      EXPECT_EQ(Parse({row.stream.substr(0, cut), row.stream.substr(cut)}, comments), row.events)
          << "cut at " << cut;
    }
  }
}

TEST(EventStream, ReadsEveryEventWhateverPiecesTheStreamComesIn) {
  // The byte-order mark is a literal of its own because the "da" of "data" would be read as more
  // digits of the hexadecimal escape. In the dropped event the id 5 outlives the event but its
  // type does not, hence "[5|message|x]". After a lone first byte like the mark, the field's name
  // is not "data", so only the second event comes out.
  const std::vector<Case> cases = {
      {"the change stream's events",
       "id: 42\nevent: snapshot\ndata: {\"revision\":42,\"servers\":[]}\n\n"
       ": keepalive\n\n"
       "id: 43\nevent: put\ndata: {\"server\":\"a\"}\n\n"
       "id: 44\nevent: delete\ndata: {\"server\":\"a\"}\n\n",
       "[42|snapshot|{\"revision\":42,\"servers\":[]}][43|put|{\"server\":\"a\"}]"
       "[44|delete|{\"server\":\"a\"}]"},
      {"CR LF line ends", "id: 1\r\nevent: put\r\ndata: x\r\n\r\n", "[1|put|x]"},
      {"CR line ends", "id: 1\revent: put\rdata: x\r\r", "[1|put|x]"},
      {"data lines joined", "data: one\ndata:two\ndata:  three\n\n", "[|message|one\ntwo\n three]"},
      {"a field without a colon", "data\n\n", "[|message|]"},
      {"an event without data is dropped", "id: 5\nevent: put\n\ndata: x\n\n", "[5|message|x]"},
      {"the id stays for later events", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       "[7|message|a][7|message|b][|message|c]"},
      {"an id holding NUL is ignored", "id: 8\ndata: a\n\nid: 9\0\ndata: b\n\n"s,
       "[8|message|a][8|message|b]"},
      {"other fields and comments", "retry: 10\n:x\nfoo: bar\ndata: d\n\n", "[|message|d]"},
      {"a byte-order mark first",
       "\xEF\xBB\xBF"
       "data: d\n\n",
       "[|message|d]"},
      {"the mark anywhere else is text", "data: \xEF\xBB\xBF\n\n", "[|message|\xEF\xBB\xBF]"},
      {"no mark, a first byte like it",
       "\xEF"
       "data: d\n\ndata: e\n\n",
       "[|message|e]"},
      {"an unfinished event is not handed over", "data: a\n\ndata: b\n", "[|message|a]"},
  };
  ExpectEveryCutYieldsTheEvents(cases);
}

TEST(EventStream, HandsOverCommentsWhereTheyStandWhenAsked) {
  // In the second row the lines end in CR LF, CR and LF by turns, and an empty comment is still
  // handed over as "()". In the third the comment comes out first, because the event around it is
  // complete only at its blank line.
  const std::vector<Case> cases = {
      {"the keepalive between events",
       "id: 1\nevent: put\ndata: a\n\n: keepalive\n\nid: 2\nevent: put\ndata: b\n\n",
       "[1|put|a](keepalive)[2|put|b]"},
      {"only the first blank dropped", ":  two\r\n:\r:x\n", "( two)()(x)"},
      {"inside an event, which goes on", "id: 3\ndata: a\n: note\ndata: b\n\n",
       "(note)[3|message|a\nb]"},
      {"a comment is not data", ": only\n\n", "(only)"},
  };
  ExpectEveryCutYieldsTheEvents(cases, Comments::kHandedOver);
}

TEST(EventStream, AnEventPastTheBoundMakesTheStreamMalformed) {
  // With a bound of 16 the first event fits, its only line being 13 bytes long. In the next feed 7
  // bytes of data are already held when a line of 10 bytes builds up; neither is over 16 alone,
  // but together they make 17.
  CEventStreamParser parser(16);
  std::vector<ServerSentEvent> events;
  ASSERT_TRUE(parser.Feed("data: 0123456\n\n", &events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(parser.Feed("data: 0123456\ndata: 0123", &events)) << "data and line together";
  EXPECT_TRUE(parser.malformed());
  // The input holds a complete event that would be fine on a new parser; the count of events stays
  // 1, so nothing is read after the failure.
  EXPECT_FALSE(parser.Feed("\n\ndata: x\n\n", &events)) << "it stays malformed";
  EXPECT_EQ(events.size(), 1u);

  CEventStreamParser endless(16);
  // The bytes of an unfinished line count as well; otherwise a stream that never ends its line
  // would make the parser hold ever more.
  EXPECT_FALSE(endless.Feed(std::string(17, 'x'), &events)) << "a line without an end";
}

}  // namespace
