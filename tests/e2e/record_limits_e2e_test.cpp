// The bounds on the records of the built service: past max_records a
// report of a new name is answered as any other and not stored, with one
// line naming the connection and a count in the metrics, while the names
// already stored go on renewing and changing.
#include <gtest/gtest.h>

#include <string>

#include "admin_service.h"
#include "e2e_clients.h"
#include "test_support.h"

namespace {

using test_support::AdminService;
using test_support::FoundAnswer;
using test_support::kNotFoundAnswer;
using Peer = test_support::LockstepPeer;

constexpr const char* kNotReadyAnswer = "{\"des\":\"server not ready\",\"result\":0}\n";

bool MetricsHold(AdminService* service, const std::string& line) {
  return service->Http("GET", "/metrics").body.find("\n" + line + "\n") != std::string::npos;
}

TEST(RecordLimitsE2e, PastMaxRecordsNewNamesAreAnsweredButNotStoredAndKnownOnesChange) {
  AdminService service;
  ASSERT_TRUE(service.Start("max_records=2\n")) << service.process.Stdout();
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  for (const char* name : {"alpha", "beta", "gamma"})
    ASSERT_TRUE(peer.Report(name)) << name << ": every report is answered";
  EXPECT_EQ(peer.LookUp("alpha"), FoundAnswer("alpha", "10.0.0.7", 7001));
  EXPECT_EQ(peer.LookUp("beta"), FoundAnswer("beta", "10.0.0.7", 7001));
  EXPECT_EQ(peer.LookUp("gamma"), kNotFoundAnswer);
  EXPECT_TRUE(service.LogHolds(
      "WARN, (CRegister::SetServerInfo) new record refused, records at max_records, conn_id:"))
      << service.process.TodaysLog();
  EXPECT_TRUE(service.LogHolds(" name len:5 records:2 max_records:2 "));
  EXPECT_TRUE(MetricsHold(&service, "register_records_refused_total 1"));
  EXPECT_TRUE(MetricsHold(&service, "register_refusals_total{reason=\"max_records\"} 1"));
  EXPECT_TRUE(MetricsHold(&service, "register_refusals_total{reason=\"records_budget_mb\"} 0"));
  EXPECT_TRUE(MetricsHold(&service, "register_records 2"));

  ASSERT_TRUE(peer.Report("beta", "busy"));
  EXPECT_EQ(peer.LookUp("beta"), kNotReadyAnswer) << "a known name still changes";

  EXPECT_EQ(service.Http("DELETE", "/v1/servers/alpha").status, 200);
  ASSERT_TRUE(peer.Report("gamma"));
  EXPECT_EQ(peer.LookUp("gamma"), FoundAnswer("gamma", "10.0.0.7", 7001))
      << "a deletion makes room";
  EXPECT_TRUE(MetricsHold(&service, "register_records_refused_total 1"));
}

}  // namespace
