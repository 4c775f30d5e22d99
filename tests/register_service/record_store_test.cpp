// The registry's records in their blocks: content that outgrows its block
// and answers kept beside it move the record without losing it from the
// index or the order of arrival, removals hand the record over whole, and
// listings come out in the order of the names' bytes.
#include "record_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills the fields a test does not vary with the same fixed values, so two calls with equal
// arguments give contents that ExpectHolds finds equal.
RegisteredServer Content(const std::string& addr, const std::string& state, int32_t port) {
  RegisteredServer content;
  // strncpy writes no terminator when the text fills the bound, so the last byte is set by hand;
  // longer text is cut to sizeof - 1 characters.
  std::strncpy(content.addr, addr.c_str(), sizeof(content.addr) - 1);
  content.addr[sizeof(content.addr) - 1] = '\0';
  std::strncpy(content.state, state.c_str(), sizeof(content.state) - 1);
  content.state[sizeof(content.state) - 1] = '\0';
  content.port = port;
  content.time = 77;
  content.reported_at_ms = 1700000000123;
  std::strcpy(content.reporter_ip, "127.0.0.1");
  content.reporter_port = 40000;
  return content;
}

// The hash must be that of the same name. Tests that check the order of arrival follow this with
// MoveToNewest.
StoredRecord* Add(CRecordStore* store, const std::string& name, const RegisteredServer& content,
                  size_t answer_bytes = 0) {
  return store->Create(name, CRecordStore::HashOf(name), content, answer_bytes);
}

// Looks the record up by name instead of taking a pointer, so the index is tested too. A failed
// ASSERT_NE leaves only this helper; the calling test goes on.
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

// Walks from the oldest record through newer(). Each name is followed by a space, so three records
// give "a b c " and an empty store gives "".
std::string Order(const CRecordStore& store) {
  std::string names;
  for (const StoredRecord* at = store.oldest(); at != nullptr; at = at->newer())
    names += std::string(at->name()) + " ";
  return names;
}

TEST(RecordStore, ContentOfAnyLengthIsKeptWhetherItFitsTheBlockOrMovesIt) {
  CRecordStore store;
  // Three records give "b" a neighbour on either side, so a move that broke the order's links
  // would show in Order().
  for (const char* name : {"a", "b", "c"})
    store.MoveToNewest(Add(&store, name, Content("h", "x", 1)));
  const std::string longest_addr(63, 'a');
  const std::string longest_state(31, 's');
  struct Step {
    const char* label;
    RegisteredServer content;
  };
  // The steps build on each other: each rewrites what the one before left. The lowest port is
  // written as -2147483647 - 1 because 2147483648 does not fit an int.
  const Step steps[] = {
      {"grows to the longest texts", Content(longest_addr, longest_state, -2147483647 - 1)},
      {"cut to the fields", Content(longest_addr + "tail", longest_state + "tail", 9)},
      {"shrinks within its block", Content("", "", 0)},
      {"grows back", Content("10.0.0.1", "OPEN", 7001)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // Found afresh in each step, since a Rewrite may have moved the record and left an earlier
    // pointer stale.
    StoredRecord* record = store.Find("b", CRecordStore::HashOf("b"));
    ASSERT_NE(record, nullptr);
    record = store.Rewrite(record, CRecordStore::HashOf("b"), step.content, 0);
    EXPECT_EQ(record, store.Find("b")) << "the index follows a moved record";
    ExpectHolds(store, "b", step.content);
    ExpectHolds(store, "a", Content("h", "x", 1));
    EXPECT_EQ(Order(store), "a b c ") << "the order follows a moved record";
  }
  EXPECT_EQ(store.size(), 3u);
}

TEST(RecordStore, AnAnswerIsKeptInTheRoomLeftForItOrMovesTheRecordAndGoesWithARewrite) {
  CRecordStore store;
  const std::string name = "zone-17-game-00423";
  const uint64_t hash = CRecordStore::HashOf(name);
  // Asks for 8 bytes of answer room, exactly the length of "12345678" below; the 300 bytes that
  // come later outgrow it.
  StoredRecord* record = Add(&store, name, Content("10.0.0.123", "OPEN", 7001), 8);
  store.MoveToNewest(record);
  EXPECT_TRUE(record->answer_frame().empty());

  StoredRecord* kept = store.KeepAnswer(record, "12345678");
  EXPECT_EQ(kept, record) << "an answer that fits its room does not move the record";
  EXPECT_EQ(kept->answer_frame(), "12345678");

  const std::string longer(300, 'f');
  kept = store.KeepAnswer(kept, longer);
  EXPECT_EQ(kept, store.Find(name));
  EXPECT_EQ(kept->answer_frame(), longer);
  EXPECT_EQ(store.oldest(), kept) << "the order follows a moved record";
  ExpectHolds(store, name, Content("10.0.0.123", "OPEN", 7001));

  // The new address is as long as the old one, so the answer has to go because of the rewrite
  // itself, not because the content grew.
  kept = store.Rewrite(kept, hash, Content("10.0.0.124", "OPEN", 7001), 0);
  EXPECT_TRUE(kept->answer_frame().empty()) << "the answer described the old content";
  ExpectHolds(store, name, Content("10.0.0.124", "OPEN", 7001));
}

TEST(RecordStore, ARemovedRecordIsHandedOverWholeAndLeavesNothingBehind) {
  CRecordStore store;
  for (const char* name : {"a", "b", "c"})
    store.MoveToNewest(Add(&store, name, Content("h", "x", 1)));
  EXPECT_EQ(store.Remove("none"), nullptr);

  // Takes the middle record, so "a" and "c" must be joined to each other afterwards.
  const RemovedRecord by_name = store.Remove("b");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(by_name->name(), "b");
  EXPECT_EQ(store.count("b"), 0u);
  EXPECT_EQ(Order(store), "a c ");

  StoredRecord* oldest = store.oldest();
  const RemovedRecord by_address = store.Remove(oldest, CRecordStore::HashOf("a"));
  ASSERT_NE(by_address, nullptr);
  EXPECT_EQ(by_address->name(), "a");
  EXPECT_EQ(Order(store), "c ");

  // A record of the same name that the store does not hold is not taken.
  CRecordStore other;
  // Same name and same hash as the "c" in the first store, so only the record's address can tell
  // them apart.
  StoredRecord* stranger = Add(&other, "c", Content("h", "x", 1));
  EXPECT_EQ(store.Remove(stranger, CRecordStore::HashOf("c")), nullptr);
  EXPECT_EQ(store.size(), 1u);
}

TEST(RecordStore, ListsTheNamesUnderAPrefixInTheOrderOfTheirBytes) {
  CRecordStore store;
  // Added out of order and never passed to MoveToNewest, so the listing cannot lean on the order
  // of arrival.
  for (const char* name :
       {"eu-2", "caf\xC3\xA9", "eu-10", "", "eu-", "eu", "us-1", "eu-1", "cafe", "eu-\xFF", "EU-1"})
    Add(&store, name, Content("h", "OPEN", 1));
  struct Listing {
    const char* prefix;
    std::vector<std::string> names;
  };
  // Bytes compare as unsigned: "eu-10" precedes "eu-2" because '1' < '2', and \xFF comes after the
  // digits. "eu" is shorter than the prefix "eu-" and "EU-1" differs in case, so both stay out;
  // the empty prefix lists all eleven names.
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
