// The change stream's events as bytes: each kind of event, names that are
// not UTF-8, and a snapshot cut in pieces that still reads as one document
// of exactly the records under its prefix.
#include "watch_events.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "admin_json.h"
#include "json/json_text.h"
#include "record_store.h"
#include "register_fixture.h"

namespace {

using register_test::RecordOf;

// Drops the last character WriteCompact writes, so the text can be searched for inside a snapshot,
// where a comma or bracket follows each record.
std::string RecordLine(const std::string& name, const RegisteredServer& record) {
  std::string line = json_text::WriteCompact(RecordValue(name, record));
  line.pop_back();
  return line;
}

// The same record is passed for every kind, yet delete and expire events must carry the name
// alone. In an event stream a raw line break ends the data field, so one inside a name has to come
// out escaped.
TEST(WatchEvents, EachChangeIsOneEventOfItsRevision) {
  const RegisteredServer record = RecordOf("10.0.0.7", 7001, "OPEN");
  const struct {
    const char* label;
    uint64_t revision;
    RecordChange change;
    std::string name;
    std::string expected;
  } cases[] = {
      {"put", 43, RecordChange::kPut, "zone1",
       "id: 43\nevent: put\ndata: "
       "{\"addr\":\"10.0.0.7\",\"port\":7001,\"ready\":true,\"reported_at_ms\":1766312345678,"
       "\"reporter\":\"10.0.0.9:50522\",\"server\":\"zone1\",\"state\":\"OPEN\",\"time\":"
       "1766312345}\n\n"},
      {"delete", 44, RecordChange::kDelete, "zone1",
       "id: 44\nevent: delete\ndata: {\"server\":\"zone1\"}\n\n"},
      {"expire", 45, RecordChange::kExpire, "zone1",
       "id: 45\nevent: expire\ndata: {\"server\":\"zone1\"}\n\n"},
      {"a name that is not UTF-8", 46, RecordChange::kDelete, "caf\xE9",
       "id: 46\nevent: delete\ndata: {\"server\":{\"base64\":\"Y2Fm6Q==\"}}\n\n"},
      {"a line break in a name stays in the line", 47, RecordChange::kExpire, "a\nb\r",
       "id: 47\nevent: expire\ndata: {\"server\":\"a\\nb\\r\"}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ChangeEvent(c.revision, c.change, c.name, &record), c.expected);
  }
  // A line that starts with a colon is a comment in an event stream, so clients receive no event
  // for it.
  EXPECT_EQ(kKeepaliveComment, ": keepalive\n\n");
}

void Add(CRecordStore* registry, const std::string& name, const RegisteredServer& record) {
  registry->Create(name, CRecordStore::HashOf(name), record, 0);
}

// Revision 42 and expire 30 are fixed here and reappear in the expected text. The count restarts
// at each call, so one variable can serve several snapshots.
std::string Snapshot(const CRecordStore& registry, const std::string& prefix, int* pieces) {
  std::string event;
  *pieces = 0;
  WriteSnapshotEvent(42, 30, registry.InNameOrder(prefix), [&](std::string_view piece) {
    event.append(piece);
    ++*pieces;
  });
  return event;
}

TEST(WatchEvents, ASnapshotInPiecesIsOneDocumentOfThePrefixInNameOrder) {
  CRecordStore registry;
  char name[32];
  // Added out of name order: the store keeps none.
  for (int i = 599; i >= 0; --i) {
    // 7 and 600 share no factor, so each number from 0 to 599 comes up exactly once: i = 599 gives
    // eu-0593, i = 598 gives eu-0586. Zero padding makes name order the same as number order.
    std::snprintf(name, sizeof(name), "eu-%04d", (i * 7) % 600);
    Add(&registry, name, RecordOf("10.0.0.7", 7000 + i, i % 2 == 0 ? "OPEN" : "busy"));
  }
  // These two sit right at the edges of the prefix: "eu" sorts before every "eu-" name and "eu."
  // after them all, as '.' is the character following '-'.
  Add(&registry, "eu", RecordOf("10.0.0.1", 1, "OPEN"));
  Add(&registry, "eu.", RecordOf("10.0.0.1", 1, "OPEN"));
  Add(&registry, "us-1", RecordOf("10.0.0.2", 2, "OPEN"));

  int pieces = 0;
  const std::string event = Snapshot(registry, "eu-", &pieces);
  EXPECT_GT(pieces, 3) << "cut in pieces";
  const std::string head = "id: 42\nevent: snapshot\ndata: {\"revision\":42,\"expire\":30,";
  ASSERT_EQ(event.compare(0, head.size(), head), 0) << event.substr(0, 100);
  ASSERT_EQ(event.substr(event.size() - 3), "}\n\n");
  const std::string data = event.substr(std::strlen("id: 42\nevent: snapshot\ndata: "));
  // The first line break is the first of the two that end the event, so none falls inside the
  // JSON.
  EXPECT_EQ(data.find('\n'), data.size() - 2) << "one line";
  Json::Value document;
  ASSERT_TRUE(json_text::Parse(data, &document));
  const Json::Value& servers = document["servers"];
  ASSERT_EQ(servers.size(), 600u);
  for (Json::ArrayIndex i = 0; i < servers.size(); ++i) {
    std::snprintf(name, sizeof(name), "eu-%04d", i);
    ASSERT_EQ(servers[i]["server"].asString(), name);
  }
  // The loop above compares names only; this checks one whole record byte for byte. eu-0599 was
  // made at i = 257 (1799 % 600), so its port is 7257 and its state busy.
  EXPECT_NE(event.find(RecordLine("eu-0599", registry.Find("eu-0599")->Copy())), std::string::npos);

  // With nothing to list, the event is still sent whole, with an empty array.
  EXPECT_EQ(Snapshot(registry, "none", &pieces),
            "id: 42\nevent: snapshot\ndata: {\"revision\":42,\"expire\":30,\"servers\":[]}\n\n");
  EXPECT_EQ(Snapshot(CRecordStore(), "", &pieces),
            "id: 42\nevent: snapshot\ndata: {\"revision\":42,\"expire\":30,\"servers\":[]}\n\n");
  Json::Value all;
  // An empty prefix selects every record, the three outside "eu-" included.
  const std::string whole = Snapshot(registry, "", &pieces);
  ASSERT_TRUE(json_text::Parse(whole.substr(whole.find("data: ") + 6), &all));
  EXPECT_EQ(all["servers"].size(), registry.size());
}

TEST(WatchEvents, ARenewEventNamesEachAsTheRecordsDoAndCarriesNoId) {
  const std::string names[] = {
      "zone1",   "with space / slash", "quote\"in", "back\\slash", "tab\tin", "caf\xC3\xA9",
      "caf\xE9", "delete\x7F",         "",          "\x01control",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string expected = json_text::WriteCompact(TextValue(name));
    expected.pop_back();
    EXPECT_EQ(NameText(name), expected);
  }
  // The caller joins the names with commas; RenewEvent puts the brackets around them. Without an
  // id line, a client's last seen event id stays that of the latest change.
  EXPECT_EQ(RenewEvent(1766312345678, NameText("a") + "," + NameText("caf\xE9")),
            "event: renew\ndata: {\"at_ms\":1766312345678,\"servers\":[\"a\",{\"base64\":"
            "\"Y2Fm6Q==\"}]}\n\n");
  EXPECT_EQ(RenewEvent(5, ""), "event: renew\ndata: {\"at_ms\":5,\"servers\":[]}\n\n");
}

}  // namespace
