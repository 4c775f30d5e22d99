// Expiry end to end: the built service with `expire=2`, spoken to with the
// client library. A silent record answers until its time and "server not
// found" from then on, even before a sweep; a renewed one stays; the sweep
// runs without any traffic in both loops; bad values refuse the start; and
// without the key records never age.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin_client.h"
#include "e2e_clients.h"
#include "reg_client.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using regclient::CRegClient;
using test_support::FoundAnswer;
using test_support::kNotFoundAnswer;
using test_support::Occurrences;
using test_support::PumpUntil;
using test_support::ReportJson;
using test_support::ServiceProcess;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kExpire = std::chrono::seconds(2);
constexpr auto kWatched = std::chrono::seconds(3);
// Between the lookups of a loop: what paces it, not what it waits for.
constexpr auto kLookupGap = std::chrono::milliseconds(5);

std::string Found(const std::string& name) { return FoundAnswer(name, "10.0.0.7", 7001); }

bool Report(CRegClient* peer, const std::string& name) {
  uint32_t res = 0;
  const bool sent = peer->SetState(ReportJson(name, "10.0.0.7", 7001), &res);
  EXPECT_TRUE(sent) << peer->error().text;
  EXPECT_EQ(res, 1u);
  return sent;
}

std::string Lookup(CRegClient* peer, const std::string& name) {
  std::string answer;
  EXPECT_TRUE(peer->GetState(name, &answer)) << peer->error().text;
  return answer;
}

bool LogShows(const ServiceProcess& service, const std::string& text) {
  return PumpUntil([] {}, [&] { return Occurrences(service.TodaysLog(), text) >= 1; });
}

// When the test sent a lookup and when its answer was back: the service
// decided the answer somewhere between the two.
struct TimedAnswer {
  Clock::time_point sent;
  Clock::time_point received;
  std::string answer;
};

TEST(ExpiryEndToEnd, ASilentRecordGoesOnTimeAndARenewedOneStays) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  const int admin_port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(
      port, "expire=2\nadmin=127.0.0.1:" + std::to_string(admin_port) + "\n"))
      << service.Stdout() << service.TodaysLog();

  CRegClient peer("127.0.0.1", port);
  const Clock::time_point before_report = Clock::now();
  ASSERT_TRUE(Report(&peer, "silent"));
  const Clock::time_point after_report = Clock::now();
  ASSERT_TRUE(Report(&peer, "renewed"));
  Clock::time_point renewed_at = Clock::now();
  EXPECT_EQ(Lookup(&peer, "silent"), Found("silent"));

  // The silent record arrived between before_report and after_report, so
  // it may answer only for lookups sent before after_report + 2 s and must
  // not be missing before before_report + 2 s. The first lookup sent past
  // its time comes a few milliseconds after it, well before the next sweep
  // in all likelihood: it must already miss.
  std::vector<TimedAnswer> answers;
  while (Clock::now() < after_report + kWatched) {
    TimedAnswer timed;
    timed.sent = Clock::now();
    timed.answer = Lookup(&peer, "silent");
    timed.received = Clock::now();
    answers.push_back(timed);
    EXPECT_EQ(Lookup(&peer, "renewed"), Found("renewed"));
    if (Clock::now() - renewed_at >= std::chrono::seconds(1)) {
      ASSERT_TRUE(Report(&peer, "renewed"));
      renewed_at = Clock::now();
    }
    std::this_thread::sleep_for(kLookupGap);
  }
  bool missed = false;
  for (const TimedAnswer& timed : answers) {
    if (timed.answer == Found("silent")) {
      EXPECT_FALSE(missed) << "answered again after it was gone";
      EXPECT_LT(timed.sent, after_report + kExpire) << "answered past its time";
      continue;
    }
    EXPECT_EQ(timed.answer, kNotFoundAnswer);
    EXPECT_GE(timed.received, before_report + kExpire) << "gone before its time";
    missed = true;
  }
  EXPECT_TRUE(missed);
  EXPECT_EQ(answers.back().answer, kNotFoundAnswer) << "3 s after the report";

  EXPECT_TRUE(
      LogShows(service, "INFO, (CRegister::ExpireRecord) server expired, name:silent age:2 "))
      << service.TodaysLog();
  EXPECT_EQ(Occurrences(service.TodaysLog(), "server expired"), 1) << service.TodaysLog();

  regclient::CAdminClient admin("127.0.0.1", admin_port, "");
  regclient::HttpResponse response;
  ASSERT_TRUE(admin.ListServers("", &response)) << admin.error().text;
  EXPECT_NE(response.body.find("\"count\":1,"), std::string::npos) << response.body;
  EXPECT_NE(response.body.find("\"server\":\"renewed\""), std::string::npos) << response.body;
  ASSERT_TRUE(admin.Metrics(&response)) << admin.error().text;
  EXPECT_NE(response.body.find("\nregister_records 1\n"), std::string::npos) << response.body;
}

// Nobody looks the record up: only the engine's timer can remove it, which
// in the event loop must wake a loop that has nothing else to do.
TEST(ExpiryEndToEnd, TheSweepRemovesARecordWithoutAnyTrafficInEitherLoop) {
  for (const char* loop : {"poll", "event"}) {
    SCOPED_TRACE(std::string("loop=") + loop);
    TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.StartListening(port, std::string("expire=2\nloop=") + loop + "\n"))
        << service.Stdout() << service.TodaysLog();
    const Clock::time_point before_report = Clock::now();
    {
      CRegClient peer("127.0.0.1", port);
      ASSERT_TRUE(Report(&peer, "idle"));
    }
    const auto expired = [&] { return service.TodaysLog().find("server expired, name:idle age:"); };
    EXPECT_TRUE(
        PumpUntil([] {}, [&] { return expired() != std::string::npos; }, std::chrono::seconds(10)))
        << service.TodaysLog();
    EXPECT_GE(Clock::now(), before_report + kExpire) << "gone before its time";
    const std::string log = service.TodaysLog();
    const std::string age = log.substr(expired() + 30, 2);
    EXPECT_TRUE(age == "2 " || age == "3 ") << log;
    CRegClient peer("127.0.0.1", port);
    EXPECT_EQ(Lookup(&peer, "idle"), kNotFoundAnswer);
  }
}

TEST(ExpiryEndToEnd, ABadValueRefusesTheStartNamingTheKey) {
  for (const char* value : {"-1", "abc", "86401", "1.5", "2s"}) {
    SCOPED_TRACE(std::string("expire=") + value);
    TempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(test_support::FreePort(),
                                                        std::string("expire=") + value + "\n")));
    const int status = service.WaitForExit();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << service.Stdout();
    const std::string log = service.TodaysLog();
    const size_t at =
        log.find(std::string("ERROR, (CRegister::Init) bad value of key expire in section "
                             "[registration service]: ") +
                 value + " (0..86400 seconds) ");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << "one line only: " << log;
  }
}

TEST(ExpiryEndToEnd, WithoutTheKeyOrWithZeroRecordsNeverAge) {
  const char* const configs[] = {"", "expire=\n", "expire=0\n"};
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<ServiceProcess>> services;
  std::vector<std::unique_ptr<CRegClient>> peers;
  for (const char* lines : configs) {
    dirs.push_back(std::make_unique<TempDir>());
    services.push_back(std::make_unique<ServiceProcess>(dirs.back()->path()));
    const int port = test_support::FreePort();
    ASSERT_TRUE(services.back()->StartListening(port, lines)) << services.back()->Stdout();
    peers.push_back(std::make_unique<CRegClient>("127.0.0.1", port));
    ASSERT_TRUE(Report(peers.back().get(), "lasting"));
  }
  const Clock::time_point reported = Clock::now();
  while (Clock::now() < reported + kWatched) {
    for (auto& peer : peers) EXPECT_EQ(Lookup(peer.get(), "lasting"), Found("lasting"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE(std::string("config: ") + configs[i]);
    EXPECT_EQ(Lookup(peers[i].get(), "lasting"), Found("lasting"));
    EXPECT_EQ(services[i]->TodaysLog().find("server expired"), std::string::npos);
  }
}

}  // namespace
