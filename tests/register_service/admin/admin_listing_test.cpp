// Listings written in slices: the bytes of a listing written in one go,
// a queue held near the low mark for a client that does not read, changes
// between slices shown as they stand, few listings holding names at once,
// and nothing left once a client goes.
#include "admin_listing.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "admin_exchange.h"
#include "fake_network.h"
#include "json/json_text.h"
#include "recorded_exchange.h"
#include "register_fixture.h"

namespace {

using register_test::RecordOf;
using test_support::CFakeNetWork;

Json::Value Parsed(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(json_text::Parse(text, &root)) << text.substr(0, 200);
  return root;
}

// What a stream holds for its client: what it was sent less what the
// test lets the client read.
class QueueingStream : public IAdminStream {
 public:
  QueueingStream(std::unique_ptr<IAdminStream> inner, size_t* queued)
      : inner_(std::move(inner)), queued_(queued) {}
  void Send(std::string_view bytes) override {
    inner_->Send(bytes);
    *queued_ += bytes.size();
  }
  void End() override { inner_->End(); }
  size_t queued_bytes() const override { return *queued_; }

 private:
  std::unique_ptr<IAdminStream> inner_;
  size_t* queued_;
};

// A recorded exchange whose stream's queue grows with what it is sent.
class QueueingExchange : public CRecordedExchange {
 public:
  using CRecordedExchange::CRecordedExchange;
  std::unique_ptr<IAdminStream> BeginStream(int status, const char* content_type,
                                            AdminStreamGoneCallback gone,
                                            AdminStreamDrainedCallback drained, void* owner,
                                            AdminStreamKind kind) override {
    auto inner = CRecordedExchange::BeginStream(status, content_type, gone, drained, owner, kind);
    if (inner == nullptr) return nullptr;
    return std::make_unique<QueueingStream>(std::move(inner), &queued_);
  }
  // The client reads all it is sent before each drained call.
  bool ReadToEnd() {
    do {
      queued_ = 0;
    } while (Drain());
    return stream() != nullptr && stream()->ended;
  }
  size_t queued_ = 0;
};

class AdminListingTest : public ::testing::Test {
 protected:
  void Put(const std::string& name, const char* state, size_t addr_bytes = 8) {
    const RegisteredServer content = RecordOf(std::string(addr_bytes, 'a'), 7001, state);
    if (StoredRecord* held = store_->Find(name, CRecordStore::HashOf(name)))
      store_->Rewrite(held, CRecordStore::HashOf(name), content, 0);
    else
      store_->Create(name, CRecordStore::HashOf(name), content, 0);
  }
  void Fill(int records) {
    for (int i = 0; i < records; ++i)
      Put("server-" + std::to_string(i * 7919 % 100003), i % 3 == 0 ? "OPEN" : "CLOSED");
  }
  // The listing as an exchange that cannot stream is answered: at once.
  std::string AtOnce(const std::string& prefix, const std::string& state) {
    CRecordedExchange exchange("GET", "/v1/servers");
    if (!prefix.empty()) exchange.WithQuery("prefix", prefix);
    if (!state.empty()) exchange.WithQuery("state", state);
    CAdminListings(nullptr, store_.get()).Open(&exchange);
    EXPECT_TRUE(exchange.AnsweredOnce());
    return exchange.body();
  }
  // Plays the loop until the listing is out of its copy phase.
  void CopyPhase(const CRecordedExchange& exchange) {
    for (int tick = 0; tick < 100000 && exchange.stream()->bytes.empty(); ++tick)
      engine_.FireTimers();
  }

  std::unique_ptr<CRecordStore> store_ = std::make_unique<CRecordStore>();
  CFakeNetWork engine_;
};

TEST_F(AdminListingTest, AStreamedListingIsTheBytesOfOneWrittenInOneGo) {
  struct Case {
    const char* label;
    int records;
    std::string prefix;
    std::string state;
  };
  const Case cases[] = {
      {"empty registry", 0, "", ""}, {"one record", 1, "", ""},
      {"many slices", 5000, "", ""}, {"a prefix", 5000, "server-1", ""},
      {"a state", 5000, "", "OPEN"}, {"a prefix matching nothing", 5000, "zz", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    store_ = std::make_unique<CRecordStore>();
    Fill(row.records);
    const std::string expected = AtOnce(row.prefix, row.state);
    const Json::Value read = Parsed(expected);
    ASSERT_TRUE(read.isObject());
    EXPECT_EQ(read["count"].asUInt(), read["servers"].size());

    CAdminListings listings(&engine_, store_.get());
    CRecordedExchange exchange("GET", "/v1/servers");
    exchange.WithStreams();
    if (!row.prefix.empty()) exchange.WithQuery("prefix", row.prefix);
    if (!row.state.empty()) exchange.WithQuery("state", row.state);
    EXPECT_EQ(listings.Open(&exchange), 200);
    ASSERT_NE(exchange.stream(), nullptr);
    EXPECT_EQ(exchange.stream()->kind, AdminStreamKind::kAnswer);
    CopyPhase(exchange);
    EXPECT_TRUE(exchange.DrainToEnd());
    EXPECT_TRUE(exchange.AnsweredOnce());
    EXPECT_EQ(exchange.body(), expected);
    EXPECT_EQ(listings.open(), 0u);
    EXPECT_TRUE(engine_.timer_intervals().empty()) << "no timer left behind";
  }
}

TEST_F(AdminListingTest, AClientThatDoesNotReadIsQueuedLittleMoreThanTheLowMark) {
  Fill(20000);
  // Records of a few hundred bytes each, so that the listing is many times the mark.
  for (int i = 0; i < 20000; i += 2) Put("server-" + std::to_string(i * 7919 % 100003), "OPEN", 60);
  const std::string expected = AtOnce("", "");
  ASSERT_GT(expected.size(), 8 * kAdminStreamLowMarkBytes);

  CAdminListings listings(&engine_, store_.get());
  QueueingExchange exchange("GET", "/v1/servers");
  exchange.WithStreams();
  listings.Open(&exchange);
  CopyPhase(exchange);
  // Above the mark nothing more is written, whoever calls.
  exchange.queued_ = kAdminStreamLowMarkBytes + 1;
  const int sends = exchange.stream()->sends;
  exchange.Drain();
  for (int tick = 0; tick < 8; ++tick) engine_.FireTimers();
  EXPECT_EQ(exchange.stream()->sends, sends) << "written above the mark";
  size_t most_queued = exchange.queued_;
  while (exchange.stream()->alive && !exchange.stream()->ended) {
    // The client reads down to the mark, then nothing until the next call.
    exchange.queued_ = std::min(exchange.queued_, kAdminStreamLowMarkBytes);
    for (int tick = 0; tick < 8; ++tick) engine_.FireTimers();
    most_queued = std::max(most_queued, exchange.queued_);
    if (!exchange.Drain()) break;
    most_queued = std::max(most_queued, exchange.queued_);
  }
  EXPECT_TRUE(exchange.AnsweredOnce());
  EXPECT_EQ(exchange.body(), expected);
  // Broken, it queued the whole listing at once.
  EXPECT_LE(most_queued, 2 * kAdminStreamLowMarkBytes);
}

TEST_F(AdminListingTest, ChangesBetweenSlicesAreShownAsTheyStandAndTheGoneLeftOut) {
  Fill(3000);
  Put("zz-last", "OPEN");
  Put("zz-moves", "OPEN");
  CAdminListings listings(&engine_, store_.get());
  CRecordedExchange exchange("GET", "/v1/servers");
  exchange.WithStreams();
  listings.Open(&exchange);
  CopyPhase(exchange);
  ASSERT_TRUE(exchange.Streaming());
  ASSERT_EQ(store_->Remove("zz-last") != nullptr, true);
  Put("zz-moves", "CHANGED", 60);  // a longer record: it moves in memory
  Put("aaa-new", "OPEN");          // after its slice was copied: not listed
  EXPECT_TRUE(exchange.DrainToEnd());

  const Json::Value read = Parsed(exchange.body());
  ASSERT_TRUE(read.isObject());
  EXPECT_EQ(read["count"].asUInt(), 3002u) << "the names copied";
  const Json::Value& servers = read["servers"];
  ASSERT_EQ(servers.size(), 3001u);
  EXPECT_EQ(servers[0]["server"].asString(), "server-0");
  EXPECT_EQ(servers[3000]["server"].asString(), "zz-moves");
  EXPECT_EQ(servers[3000]["state"].asString(), "CHANGED");
  for (Json::ArrayIndex i = 1; i < servers.size(); ++i)
    ASSERT_LT(servers[i - 1]["server"].asString(), servers[i]["server"].asString()) << i;
}

TEST_F(AdminListingTest, FewListingsHoldNamesAtOnceAndAClientThatGoesLeavesNothing) {
  Fill(5000);
  CAdminListings listings(&engine_, store_.get());
  // Clients that read nothing for now: the walking listings stop at the mark.
  std::vector<std::unique_ptr<QueueingExchange>> exchanges;
  for (size_t i = 0; i < kListingsWalking + 3; ++i) {
    exchanges.push_back(std::make_unique<QueueingExchange>("GET", "/v1/servers"));
    exchanges.back()->WithStreams();
    listings.Open(exchanges.back().get());
  }
  for (int tick = 0; tick < 1000; ++tick) engine_.FireTimers();
  size_t writing = 0;
  for (const auto& exchange : exchanges)
    if (!exchange->stream()->bytes.empty()) ++writing;
  EXPECT_EQ(writing, kListingsWalking) << "the others wait for a turn";
  EXPECT_GT(listings.held_bytes(), 0u);

  // The clients of the walking ones go; the waiting ones take their turns.
  for (const auto& exchange : exchanges)
    if (!exchange->stream()->bytes.empty()) exchange->ClientGoes();
  for (int tick = 0; tick < 1000; ++tick) engine_.FireTimers();
  for (const auto& exchange : exchanges) {
    if (!exchange->Streaming()) continue;
    EXPECT_TRUE(exchange->ReadToEnd());
  }
  for (const auto& exchange : exchanges) {
    const RecordedStreamLog* stream = exchange->stream();
    EXPECT_TRUE(stream->ended || stream->client_gone);
    EXPECT_FALSE(stream->alive) << "every stream let go";
  }
  EXPECT_EQ(listings.open(), 0u);
  EXPECT_EQ(listings.held_bytes(), 0u);
  EXPECT_TRUE(engine_.timer_intervals().empty());
}

}  // namespace
