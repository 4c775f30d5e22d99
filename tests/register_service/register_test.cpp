// The controller itself: the configuration record it reads, and the budget
// it keeps on the partial frames of all connections, over the in-memory
// engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "register_fixture.h"
#include "server_connection.h"

namespace register_test {
namespace {

// Checks the controller at two points: first that a configuration file fills the record field by
// field, then that partial frames on several connections share one byte budget. The first test
// writes a file for each row, reads it into a new service and compares the record. The second
// keeps one service for all its rows: it stores three servers, sends each connection only part of
// a lookup, and pushes the total up to or past the budget. It then follows the log, the receive
// slots and the answers until no bytes are held, which the next row relies on.
struct ConfigCase {
  const char* label;
  const char* lines;  // after addr and port
  int32_t max_connections;
  int32_t input_budget_mb;
  int32_t output_budget_mb;
  int32_t keepalive_seconds;
};

TEST(RegisterConfiguration, EachKeyLandsInItsOwnFieldOrKeepsItsDefault) {
  // A value of nothing, a space or a tab counts as absent and leaves the default, while
  // keepalive=0 is a real value and must not turn into 60. The last row gives each key a different
  // number, so two swapped fields would show; its 044 must read as decimal 44, not octal 36.
  const ConfigCase cases[] = {
      {"none of the keys", "", 10000, 1024, 1024, 60},
      {"all empty", "max_connections=\ninput_budget_mb=\noutput_budget_mb= \nkeepalive=\t\n", 10000,
       1024, 1024, 60},
      {"all at their lowest",
       "max_connections=1\ninput_budget_mb=1\noutput_budget_mb=1\nkeepalive=0\n", 1, 1, 1, 0},
      {"all at their highest",
       "max_connections=1000000\ninput_budget_mb=1048576\noutput_budget_mb=1048576\n"
       "keepalive=86400\n",
       1000000, 1048576, 1048576, 86400},
      {"each its own value",
       "max_connections = 11\ninput_budget_mb=22\noutput_budget_mb=33\nkeepalive=044\n", 11, 22, 33,
       44},
  };
  for (const ConfigCase& row : cases) {
    SCOPED_TRACE(row.label);
    test_support::TempDir dir;
    test_support::WriteFile(
        dir.File("register.ini"),
        std::string("[registration service]\naddr=127.0.0.1\nport=7500\n") + row.lines);
    // A new service for each row, so a default seen here cannot be a value left over from the row
    // before.
    CRegister service;
    ASSERT_TRUE(service.ReadConfiguration(dir.File("register.ini")));
    const ServerConfig& config = service.configuration();
    EXPECT_EQ(config.port, 7500);
    EXPECT_EQ(config.max_connections, row.max_connections);
    EXPECT_EQ(config.input_budget_mb, row.input_budget_mb);
    EXPECT_EQ(config.output_budget_mb, row.output_budget_mb);
    EXPECT_EQ(config.keepalive_seconds, row.keepalive_seconds);
  }
}

// Lookups of servers with names of more than kNameBytes, so that partial
// frames of a few hundred kilobytes stay partial; each answer names its own
// server.
constexpr std::size_t kNameBytes = 600000;
// The fixture's budget of 1 MB in bytes, 1024 * 1024, as the log line prints it.
constexpr int64_t kOneMiBBudget = 1048576;

struct BudgetCase {
  const char* label;
  std::vector<int> held;  // bytes of its frame each connection has sent
  int pusher;             // the connection that then sends `pushed` more
  int pushed;
  int closed;  // the connection closed for it, -1 for none
};

class InputBudgetTest : public RegisterFixture {
 protected:
  // Runs before the test body, so the small budget is in place before any frame is sent.
  InputBudgetTest() { CRegisterTestAccess::configuration(service).input_budget_mb = 1; }

  static std::string NameOf(int peer) {
    return std::to_string(peer) + std::string(kNameBytes, 'n');
  }
  // The port is 0 because the reports in the test give none.
  static std::string FoundAnswerOf(int peer) {
    return "{\"addr\":\"10.0.0." + std::to_string(peer) + "\",\"port\":0,\"result\":1," +
           "\"server\":\"" + NameOf(peer) + "\",\"state\":\"OPEN\"}\n";
  }
};

TEST_F(InputBudgetTest, PastTheBudgetTheLargestPartialFrameIsClosedAndTheOthersComplete) {
  // Each row holds 1000000 bytes before the push. Pushing 100000 makes 1100000, over 1048576, so
  // one connection holding 500000 goes and 600000 stay; pushing 48576 lands exactly on the budget,
  // which is still allowed.
  const std::vector<BudgetCase> cases = {
      {"an earlier connection holds the largest", {400000, 500000, 100000}, 2, 100000, 1},
      {"the pushing connection is the largest", {300000, 300000, 400000}, 2, 100000, 2},
      {"exactly the budget closes nothing", {500000, 500000, 0}, 2, 48576, -1},
  };
  for (int peer = 0; peer < 3; ++peer)
    Report("{\"server\":\"" + NameOf(peer) + "\",\"addr\":\"10.0.0." + std::to_string(peer) +
           "\",\"state\":\"OPEN\"}");
  // Runs on across the rows, so an address in the log belongs to one connection only.
  int32_t next_port = 41000;
  for (const BudgetCase& row : cases) {
    SCOPED_TRACE(row.label);
    log.Clear();
    std::vector<int> conns;
    std::vector<int32_t> ports;
    std::vector<std::size_t> sent;
    for (std::size_t peer = 0; peer < row.held.size(); ++peer) {
      ports.push_back(next_port++);
      conns.push_back(fake->Accept("127.0.0.1", ports.back()));
      Send(conns.back(), LookupFrame(NameOf(static_cast<int>(peer))).substr(0, row.held[peer]));
      sent.push_back(static_cast<std::size_t>(row.held[peer]));
    }
    ASSERT_EQ(log.Count("over budget"), 0) << "the budget holds before the push";
    const std::string pusher_frame = LookupFrame(NameOf(row.pusher));
    // Continues the same frame from where the first part stopped, so the bytes still form a valid
    // lookup once the rest arrives.
    Send(conns[row.pusher], pusher_frame.substr(sent[row.pusher], row.pushed));
    sent[row.pusher] += static_cast<std::size_t>(row.pushed);

    int64_t total = 0;
    for (std::size_t bytes : sent) total += static_cast<int64_t>(bytes);
    if (row.closed >= 0) {
      const std::string closed_addr = "addr:127.0.0.1:" + std::to_string(ports[row.closed]);
      // The logged total is the one that broke the budget, with the closed connection's bytes
      // still in it; they are subtracted below only for the comparison with held_bytes.
      EXPECT_EQ(log.Count("WARN, (CRegister::on_read) partial frames over budget, closing the "
                          "largest, conn_id:" +
                          std::to_string(conns[row.closed]) + " " + closed_addr + " bytes:" +
                          std::to_string(sent[row.closed]) + " total:" + std::to_string(total) +
                          " budget:" + std::to_string(kOneMiBBudget) + " "),
                1)
          << ::testing::PrintToString(log.Lines());
      EXPECT_EQ(log.Count("INFO, (CRegister::on_close) " + closed_addr + " close "), 1);
      EXPECT_FALSE(fake->IsOpen(conns[row.closed]));
      EXPECT_EQ(CRegisterTestAccess::receive_slots(service).SlotOf(conns[row.closed]), -1);
      total -= static_cast<int64_t>(sent[row.closed]);
    }
    // Closing one connection must be enough, and the row at the exact budget must log nothing.
    EXPECT_EQ(log.Count("over budget"), row.closed >= 0 ? 1 : 0);
    EXPECT_EQ(CRegisterTestAccess::receive_slots(service).held_bytes(), total);

    for (std::size_t peer = 0; peer < conns.size(); ++peer) {
      if (static_cast<int>(peer) == row.closed) continue;
      SCOPED_TRACE("connection " + std::to_string(peer));
      // In the row at the exact budget, the first of these sends adds over 100000 bytes to a full
      // budget, yet it completes its frame and must be answered rather than closed.
      Send(conns[peer], LookupFrame(NameOf(static_cast<int>(peer))).substr(sent[peer]));
      EXPECT_EQ(AnswerIn(TakeSent(conns[peer])), FoundAnswerOf(static_cast<int>(peer)));
      fake->PeerClose(conns[peer]);
    }
    EXPECT_EQ(CRegisterTestAccess::receive_slots(service).held_bytes(), 0);
  }
}

}  // namespace
}  // namespace register_test
