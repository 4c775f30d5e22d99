// The registry's records in their blocks: content that outgrows its block
// and answers kept beside it move the record without losing it from the
// index or the order of arrival, removals hand the record over whole, and
// listings come out in the order of the names' bytes.
#include "record_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "register_fixture.h"

namespace {

using register_test::RecordOf;

// Hashes the name with the store's own function, so that a later Find by name alone reaches the
// record. The order of arrival is left to the caller: tests that look at it pass the result to
// MoveToNewest.
StoredRecord* Add(CRecordStore* store, const std::string& name, const RegisteredServer& content,
                  size_t answer_bytes = 0) {
  return store->Create(name, CRecordStore::HashOf(name), content, answer_bytes);
}

// Compares field by field through Copy, because the record keeps its content in its own form. The
// ASSERT leaves only this helper, so the calling test goes on after a missing record.
void ExpectHolds(const CRecordStore& store, const std::string& name,
                 const RegisteredServer& content) {
  const StoredRecord* record = store.Find(name);
  ASSERT_NE(record, nullptr) << name;
  EXPECT_EQ(record->name(), name);
  const RegisteredServer copy = record->Copy();
  EXPECT_STREQ(copy.addr, content.addr);
  EXPECT_STREQ(copy.state, content.state);
  EXPECT_EQ(copy.port, content.port);
  EXPECT_EQ(copy.time, content.time);
  EXPECT_EQ(copy.reported_at_ms, content.reported_at_ms);
  EXPECT_STREQ(copy.reporter_ip, content.reporter_ip);
  EXPECT_EQ(copy.reporter_port, content.reporter_port);
}

// Walks from the oldest record to the newest with a limit that lets none stop the walk. Each name
// is followed by a blank, so three records give "a b c " with a blank at the end.
std::string Order(const CRecordStore& store) {
  std::string names;
  CArrivalOrder::Overdue walk = store.Overdue(kNeverExpires);
  while (const StoredRecord* at = walk.Next()) names += std::string(at->name()) + " ";
  return names;
}

// The record rewritten is the middle one of three, so a move has a neighbour on either side to
// link again.
TEST(RecordStore, ContentOfAnyLengthIsKeptWhetherItFitsTheBlockOrMovesIt) {
  CRecordStore store;
  for (const char* name : {"a", "b", "c"})
    store.MoveToNewest(Add(&store, name, RecordOf("h", 1, "x")));
  const std::string longest_addr(63, 'a');
  const std::string longest_state(31, 's');
  struct Step {
    const char* label;
    RegisteredServer content;
  };
  // The steps build on each other: each one rewrites the record as the step before left it. The
  // lowest port is written as a subtraction because 2147483648 does not fit an int; with its sign
  // it is also the longest port in decimal.
  const Step steps[] = {
      {"grows to the longest texts", RecordOf(longest_addr, -2147483647 - 1, longest_state)},
      {"cut to the fields", RecordOf(longest_addr + "tail", 9, longest_state + "tail")},
      {"shrinks within its block", RecordOf("", 0, "")},
      {"grows back", RecordOf("10.0.0.1", 7001, "OPEN")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    StoredRecord* record = store.Find("b", CRecordStore::HashOf("b"));
    ASSERT_NE(record, nullptr);
    // Rewrite may move the record, so the pointer passed in is dead afterwards and only the
    // returned one may be used.
    record = store.Rewrite(record, CRecordStore::HashOf("b"), step.content, 0);
    EXPECT_EQ(record, store.Find("b")) << "the index follows a moved record";
    ExpectHolds(store, "b", step.content);
    ExpectHolds(store, "a", RecordOf("h", 1, "x"));
    EXPECT_EQ(Order(store), "a b c ") << "the order follows a moved record";
  }
  EXPECT_EQ(store.size(), 3u);
}

TEST(RecordStore, AnAnswerIsKeptInTheRoomLeftForItOrMovesTheRecordAndGoesWithARewrite) {
  CRecordStore store;
  const std::string name = "zone-17-game-00423";
  const uint64_t hash = CRecordStore::HashOf(name);
  // Asks for 8 bytes of room for an answer, exactly the length of the first one kept below.
  StoredRecord* record = Add(&store, name, RecordOf("10.0.0.123", 7001, "OPEN"), 8);
  store.MoveToNewest(record);
  EXPECT_TRUE(record->answer_frame().empty());

  StoredRecord* kept = store.KeepAnswer(record, "12345678");
  EXPECT_EQ(kept, record) << "an answer that fits its room does not move the record";
  EXPECT_EQ(kept->answer_frame(), "12345678");

  // 300 bytes are far more than the 8 asked for, so from here on only the returned pointer is
  // used.
  const std::string longer(300, 'f');
  kept = store.KeepAnswer(kept, longer);
  EXPECT_EQ(kept, store.Find(name));
  EXPECT_EQ(kept->answer_frame(), longer);
  EXPECT_EQ(store.oldest(), kept) << "the order follows a moved record";
  ExpectHolds(store, name, RecordOf("10.0.0.123", 7001, "OPEN"));

  // The new address is as long as the old one, so the content could be replaced in place; the kept
  // answer has to go even then.
  kept = store.Rewrite(kept, hash, RecordOf("10.0.0.124", 7001, "OPEN"), 0);
  EXPECT_TRUE(kept->answer_frame().empty()) << "the answer described the old content";
  ExpectHolds(store, name, RecordOf("10.0.0.124", 7001, "OPEN"));
}

TEST(RecordStore, ARemovedRecordIsHandedOverWholeAndLeavesNothingBehind) {
  CRecordStore store;
  for (const char* name : {"a", "b", "c"})
    store.MoveToNewest(Add(&store, name, RecordOf("h", 1, "x")));
  EXPECT_EQ(store.Remove("none"), nullptr);

  // The handle owns the record once it is out of the store, so its name can still be read while
  // the index and the order no longer know it.
  const RemovedRecord by_name = store.Remove("b");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(by_name->name(), "b");
  EXPECT_EQ(store.count("b"), 0u);
  EXPECT_EQ(Order(store), "a c ");

  // With "b" gone, "a" is still the oldest. Removal by address takes the name's hash as well.
  StoredRecord* oldest = store.oldest();
  const RemovedRecord by_address = store.Remove(oldest, CRecordStore::HashOf("a"));
  ASSERT_NE(by_address, nullptr);
  EXPECT_EQ(by_address->name(), "a");
  EXPECT_EQ(Order(store), "c ");

  // A record of the same name that the store does not hold is not taken.
  CRecordStore other;
  // The store has a "c" of its own with the same hash, so only a comparison of addresses can tell
  // the two records apart.
  StoredRecord* stranger = Add(&other, "c", RecordOf("h", 1, "x"));
  EXPECT_EQ(store.Remove(stranger, CRecordStore::HashOf("c")), nullptr);
  EXPECT_EQ(store.size(), 1u);
}

TEST(RecordStore, ListsTheNamesUnderAPrefixInTheOrderOfTheirBytes) {
  CRecordStore store;
  // The names go in unsorted, so a listing in order cannot come from the order of insertion.
  for (const char* name :
       {"eu-2", "caf\xC3\xA9", "eu-10", "", "eu-", "eu", "us-1", "eu-1", "cafe", "eu-\xFF", "EU-1"})
    Add(&store, name, RecordOf("h", 1, "OPEN"));
  struct Listing {
    const char* prefix;
    std::vector<std::string> names;
  };
  // A name equal to the prefix is listed too. Bytes compare as unsigned: "eu-10" comes before
  // "eu-2" because '1' is below '2', and the byte FF comes last, where a signed char would put it
  // first.
  const Listing listings[] = {
      {"eu-", {"eu-", "eu-1", "eu-10", "eu-2", "eu-\xFF"}},
      {"caf", {"cafe", "caf\xC3\xA9"}},
      {"none", {}},
      {"",
       {"", "EU-1", "cafe", "caf\xC3\xA9", "eu", "eu-", "eu-1", "eu-10", "eu-2", "eu-\xFF",
        "us-1"}},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.prefix);
    std::vector<std::string> names;
    for (const StoredRecord* record : store.InNameOrder(listing.prefix))
      names.emplace_back(record->name());
    EXPECT_EQ(names, listing.names);
  }
}

}  // namespace
