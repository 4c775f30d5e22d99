// CRegistry on its own: what each put, lookup, erase and sweep does to the
// records, and the changes its one callback tells of, as the watch expects
// them (one per change that a watcher sees, none for a renewal).
#include "registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "text/copy_cut.h"

namespace {

// A record is past its time once its age reaches this value: put at 0, it survives a sweep at 999
// and expires at 1000.
constexpr int64_t kExpireMs = 1000;

// Global because the registry takes its clock as a plain function, which has no object to read
// from. TracedRegistry sets it back to 0, so no case inherits the time of the one before.
int64_t g_now_ms = 0;
int64_t TestClock() { return g_now_ms; }
// A large constant, so that the outcomes do not depend on the machine the tests run on.
uint64_t RoomyLog() { return uint64_t{1} << 30; }

// Two calls with the same port, state and address differ at most in the time fields.
// reported_at_ms follows `time`: 1 gives 1766312345679 and 99 gives 1766312345777, so a put with
// another time differs in both fields and must still count as a renewal.
RegisteredServer Content(int32_t port, const char* state, const char* addr = "10.0.0.1",
                         uint32_t time = 1) {
  RegisteredServer content{};
  CopyCut(content.addr, sizeof(content.addr), addr);
  CopyCut(content.state, sizeof(content.state), state);
  content.port = port;
  content.time = time;
  content.reported_at_ms = 1766312345678 + time;
  CopyCut(content.reporter_ip, sizeof(content.reporter_ip), "10.0.0.9");
  content.reporter_port = 50522;
  return content;
}

// Every change the callback tells of, as "put NAME PORT STATE", "delete
// NAME" or "expire NAME", each checked against the registry as it stands
// during the call: a put's record is stored, a removed one is gone.
struct ChangeTrace {
  // Not owned; it has to be set before the first change is told, since Record looks names up
  // through it.
  const CRegistry* registry = nullptr;
  std::vector<std::string> changes;
  // Collected as text during the callback and reported by the test after the steps have run, so
  // one fault does not hide those that follow.
  std::vector<std::string> faults;

  // Static, so that it can be passed as a plain function pointer; `owner` is the trace given to
  // set_change_callback along with it.
  static void OnChange(void* owner, RecordChange change, std::string_view name,
                       const RegisteredServer* record) {
    static_cast<ChangeTrace*>(owner)->Record(change, std::string(name), record);
  }

  void Record(RecordChange change, const std::string& name, const RegisteredServer* record) {
    // Asked at the moment of the call, which is what shows whether the registry tells of a change
    // before or after making it.
    const bool stored = registry->records().count(name) == 1;
    switch (change) {
      case RecordChange::kPut:
        // Returns early because the trace line below reads the record.
        if (record == nullptr) {
          faults.push_back("put without a record: " + name);
          return;
        }
        if (!stored) faults.push_back("put told before the record was stored: " + name);
        // The address is not part of the line, so a change of address alone shows as the same put
        // line once more.
        changes.push_back("put " + name + " " + std::to_string(record->port) + " " + record->state);
        return;
      case RecordChange::kRenew:
        if (record == nullptr || !stored) faults.push_back("renewal of no record: " + name);
        changes.push_back("renew " + name);
        return;
      case RecordChange::kDelete:
      case RecordChange::kExpire:
        // A removal is told by name alone, after the record has left the index, so a callback
        // cannot look the content up any more.
        if (record != nullptr) faults.push_back("removal with a record: " + name);
        if (stored) faults.push_back("removal told while the record is stored: " + name);
        changes.push_back((change == RecordChange::kDelete ? "delete " : "expire ") + name);
        return;
    }
  }
};

enum class Op { kPut, kLookup, kErase, kSweep };

// Times are absolute, not distances from the step before. A sweep names no record and leaves
// `name` empty.
struct Step {
  int64_t at_ms;  // the clock, read before the step
  Op op;
  const char* name;
  RegisteredServer content;  // for kPut
};

struct ChangeCase {
  const char* label;
  std::vector<Step> steps;
  std::vector<std::string> changes;
};

// A registry with an expiry period on the test's clock, its changes traced.
struct TracedRegistry {
  // The trace gets its registry before the callback is set, so no change can reach it without one.
  // The registry and the trace hold each other's addresses, so an object of this type must stay
  // where it was built.
  TracedRegistry() {
    g_now_ms = 0;
    registry.set_clock(&TestClock);
    registry.set_log_room(&RoomyLog);
    registry.set_expire_ms(kExpireMs);
    trace.registry = &registry;
    registry.set_change_callback(&ChangeTrace::OnChange, &trace);
  }

  void Run(const Step& step) {
    // The clock is set first and then read by the registry, so the step works with its own time
    // and not with that of the step before.
    g_now_ms = step.at_ms;
    registry.ReadClock();
    switch (step.op) {
      case Op::kPut:
        registry.Put(step.name, CRecordStore::HashOf(step.name), step.content, 0);
        break;
      case Op::kLookup:
        // The result is dropped: these cases judge a lookup only by the expiry it may cause.
        registry.Lookup(step.name, CRecordStore::HashOf(step.name));
        break;
      // The braces end the scope of `removed`; without them the later case labels would jump over
      // its initialisation, which does not compile.
      case Op::kErase: {
        RegisteredServer removed{};
        registry.Erase(step.name, "127.0.0.1:40000", &removed);
        break;
      }
      case Op::kSweep:
        registry.Sweep();
        break;
    }
  }

  CRegistry registry;
  ChangeTrace trace;
};

TEST(RegistryChanges, EveryChangeIsToldOnceAndARenewalAsARenewal) {
  test_support::LogCapture log;
  const RegisteredServer open = Content(7001, "OPEN");
  // In the renewal case "a" is put at 0 and renewed at 999, so the sweep at 1000 finds it 1 ms
  // old. At 1998 it is 999 ms old and stays; at 1999 it reaches 1000 and expires, while "m", put
  // at 1000, is 999 ms old and stays. Where a sweep follows an expiry, it must add nothing to the
  // trace.
  const ChangeCase cases[] = {
      {"a new name is a put", {{0, Op::kPut, "a", open}}, {"put a 7001 OPEN"}},
      {"the same content again only renews, whatever its time field",
       {{0, Op::kPut, "a", open},
        {10, Op::kPut, "a", Content(7001, "OPEN", "10.0.0.1", 99)},
        {20, Op::kPut, "a", open}},
       {"put a 7001 OPEN", "renew a", "renew a"}},
      {"each of port, state and address changes the content",
       {{0, Op::kPut, "a", open},
        {1, Op::kPut, "a", Content(7002, "OPEN")},
        {2, Op::kPut, "a", Content(7002, "CLOSED")},
        {3, Op::kPut, "a", Content(7002, "CLOSED", "10.0.0.2")}},
       {"put a 7001 OPEN", "put a 7002 OPEN", "put a 7002 CLOSED", "put a 7002 CLOSED"}},
      {"an erase is one delete, a second erase nothing",
       {{0, Op::kPut, "a", open}, {1, Op::kErase, "a", {}}, {2, Op::kErase, "a", {}}},
       {"put a 7001 OPEN", "delete a"}},
      {"erasing a name never stored tells nothing", {{0, Op::kErase, "x", {}}}, {}},
      {"a sweep past the time expires each record once",
       {{0, Op::kPut, "a", open},
        {0, Op::kPut, "b", open},
        {kExpireMs, Op::kSweep, "", {}},
        {kExpireMs + 1, Op::kSweep, "", {}}},
       {"put a 7001 OPEN", "put b 7001 OPEN", "expire a", "expire b"}},
      {"a sweep before the time expires nothing",
       {{0, Op::kPut, "a", open}, {kExpireMs - 1, Op::kSweep, "", {}}},
       {"put a 7001 OPEN"}},
      // The put of "m" marks in the trace where the first sweep ends.
      {"a renewal moves the time on without a change",
       {{0, Op::kPut, "a", open},
        {kExpireMs - 1, Op::kPut, "a", open},
        {kExpireMs, Op::kSweep, "", {}},
        {kExpireMs, Op::kPut, "m", open},
        {2 * kExpireMs - 2, Op::kSweep, "", {}},
        {2 * kExpireMs - 1, Op::kSweep, "", {}}},
       {"put a 7001 OPEN", "renew a", "put m 7001 OPEN", "expire a"}},
      {"a lookup of a record past its time expires it",
       {{0, Op::kPut, "a", open},
        {kExpireMs, Op::kLookup, "a", {}},
        {kExpireMs, Op::kSweep, "", {}}},
       {"put a 7001 OPEN", "expire a"}},
      {"a put on a record past its time is an expiry and a new put, even of the same content",
       {{0, Op::kPut, "a", open}, {kExpireMs, Op::kPut, "a", open}},
       {"put a 7001 OPEN", "expire a", "put a 7001 OPEN"}},
      {"erasing a record past its time expires it and deletes nothing",
       {{0, Op::kPut, "a", open}, {kExpireMs, Op::kErase, "a", {}}},
       {"put a 7001 OPEN", "expire a"}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new registry for each case, so records and changes do not carry over.
    TracedRegistry traced;
    for (const Step& step : c.steps) traced.Run(step);
    // Whole lists are compared, so a missing, an extra and a misplaced change all fail.
    EXPECT_EQ(traced.trace.changes, c.changes);
    for (const std::string& fault : traced.trace.faults) ADD_FAILURE() << fault;
  }
}

struct PutCase {
  const char* name;
  RegisteredServer content;
  PutOutcome outcome;
  size_t records_after;
};

// The bounds refuse only new names, and a refused put changes nothing.
TEST(RegistryPuts, SayWhatTheyDidWithinTheBounds) {
  test_support::LogCapture log;
  const RegisteredServer open = Content(7001, "OPEN");
  const RegisteredServer moved = Content(7002, "OPEN");
  TracedRegistry traced;
  // Two records at most, with a byte budget of 1 MiB that these few small records do not reach, so
  // the count alone decides the refusal.
  traced.registry.set_bounds(2, uint64_t{1} << 20);
  // The rows share one registry and depend on their order: "a" and "b" fill it, "c" is refused,
  // and then "a" still takes a new port and "b" is still renewed although the registry is full.
  const PutCase cases[] = {
      {"a", open, PutOutcome::kChanged, 1},  {"a", open, PutOutcome::kRenewed, 1},
      {"b", open, PutOutcome::kChanged, 2},  {"c", open, PutOutcome::kRefusedAtCount, 2},
      {"a", moved, PutOutcome::kChanged, 2}, {"b", open, PutOutcome::kRenewed, 2},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " port " + std::to_string(c.content.port));
    const PutResult result =
        traced.registry.Put(c.name, CRecordStore::HashOf(c.name), c.content, 0);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(traced.registry.records().size(), c.records_after);
  }
  EXPECT_EQ(traced.registry.records().count("c"), 0u);
  // The refused put of "c" has no line here: five changes for six puts.
  const std::vector<std::string> changes = {"put a 7001 OPEN", "renew a", "put b 7001 OPEN",
                                            "put a 7002 OPEN", "renew b"};
  EXPECT_EQ(traced.trace.changes, changes);

  // A byte budget below the next record's block refuses it the other way.
  const uint64_t held = traced.registry.records().record_bytes();
  // Leaves a single free byte and raises the count to 10, so that now only the budget can refuse.
  traced.registry.set_bounds(10, held + 1);
  const PutResult over = traced.registry.Put("d", CRecordStore::HashOf("d"), open, 0);
  EXPECT_EQ(over.outcome, PutOutcome::kRefusedOverBudget);
  // The result says how large a block was needed; more than the one free byte shows that the
  // refusal was due.
  EXPECT_GT(over.block_bytes, 1u);
  EXPECT_EQ(traced.registry.records().size(), 2u);
  // Still the list from before, so the second refusal was not told either.
  EXPECT_EQ(traced.trace.changes, changes);
}

// A lookup tells found, not ready and not found apart, and gives the
// answer kept beside a found record once there is one.
TEST(RegistryLookups, GiveTheKeptAnswerOrSayWhyThereIsNone) {
  test_support::LogCapture log;
  TracedRegistry traced;
  CRegistry& registry = traced.registry;
  // "up" and "down" share port and address and differ in state, which is what makes one found and
  // the other not ready.
  registry.Put("up", CRecordStore::HashOf("up"), Content(7001, "OPEN"), 64);
  registry.Put("down", CRecordStore::HashOf("down"), Content(7001, "CLOSED"), 0);

  EXPECT_EQ(registry.Lookup("none", CRecordStore::HashOf("none")).outcome,
            LookupOutcome::kNotFound);
  const LookupResult down = registry.Lookup("down", CRecordStore::HashOf("down"));
  EXPECT_EQ(down.outcome, LookupOutcome::kNotReady);
  EXPECT_TRUE(down.answer.empty());

  // Found with an empty answer is the caller's sign to build one and hand it to KeepAnswer with
  // the record from this result.
  const LookupResult first = registry.Lookup("up", CRecordStore::HashOf("up"));
  ASSERT_EQ(first.outcome, LookupOutcome::kFound);
  EXPECT_TRUE(first.answer.empty()) << "no answer is built before the first lookup";
  EXPECT_EQ(registry.KeepAnswer(first.record, "the answer"), "the answer");
  // Looks the name up again instead of using first.record, since keeping an answer can move the
  // record to another block.
  const LookupResult again = registry.Lookup("up", CRecordStore::HashOf("up"));
  EXPECT_EQ(again.outcome, LookupOutcome::kFound);
  EXPECT_EQ(again.answer, "the answer");

  // A new content drops the answer that described the old one.
  registry.Put("up", CRecordStore::HashOf("up"), Content(7002, "OPEN"), 64);
  EXPECT_TRUE(registry.Lookup("up", CRecordStore::HashOf("up")).answer.empty());
}

}  // namespace
