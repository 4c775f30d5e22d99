// CStateReporter: keeps one server registered by reporting its state every
// period on a thread of its own, so that a game server needs three lines:
//
//   regclient::CStateReporter reporter("10.0.0.1:7500,10.0.0.2:7500", "zone1",
//                                      "10.0.0.7", 7001, "OPEN", std::chrono::seconds(10));
//   reporter.Start();
//   ...
//   reporter.Stop();  // or let the destructor do it
//
// It reports at once on Start and whenever the state or address changes,
// then after a gap drawn anew each time between 3/4 of the period and the
// period, so that a fleet started together does not report in step and no
// gap outlasts the period. A failed report (on every endpoint: the client
// moves on by itself, see reg_client.h) is tried again after a backoff that
// starts at kFirstBackoff and doubles, never past the period, each drawn
// between half and all of its figure so that reporters do not return in
// step either. Failures are counted and the last one kept, never thrown.
//
// Owned by its user. Start, Stop and the destructor belong to the owning
// thread; the setters, the readers and WaitForReports may be called from
// any thread. The mutex guards the state to report, the last error and the
// wake-up flags; the reporter's thread alone uses the client. A server's
// period should stay well below the service's `expire`, or its record may
// age out between two reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client_error.h"
#include "endpoint_list.h"
#include "reg_client.h"
#include "state_json.h"

namespace regclient {

class CStateReporter {
 public:
  static constexpr std::chrono::milliseconds kFirstBackoff{250};
  // A shorter period is taken as this one: a report every few milliseconds
  // would load the service for nothing.
  static constexpr std::chrono::milliseconds kShortestPeriod{10};

  // `timeout` bounds each call on each endpoint, as CRegClient's does.
  CStateReporter(std::vector<Endpoint> endpoints, std::string server, std::string addr,
                 int32_t port, std::string state, std::chrono::milliseconds period,
                 std::chrono::milliseconds timeout = kDefaultTimeout);
  // The same with the endpoints as ParseEndpoints reads them; a text it
  // refuses makes Start fail.
  CStateReporter(std::string_view endpoints, std::string server, std::string addr, int32_t port,
                 std::string state, std::chrono::milliseconds period,
                 std::chrono::milliseconds timeout = kDefaultTimeout);
  ~CStateReporter();
  CStateReporter(const CStateReporter&) = delete;
  CStateReporter& operator=(const CStateReporter&) = delete;

  // Starts the thread, which reports at once. False, with last_error() set,
  // when there is no endpoint (or the list did not parse); false alone
  // when it already runs.
  bool Start();
  // Ends the thread and waits for it: at once when it is between reports,
  // or once the report in flight is done (within the time-out on each
  // endpoint). Start may be called again after it.
  void Stop();

  // The next report carries the new values, and is sent at once unless the
  // reporter is backing off after a failure.
  void SetState(std::string state);
  void SetAddress(std::string addr, int32_t port);

  // Reports the service accepted, and reports that failed on every endpoint.
  uint64_t reports() const { return reports_.load(); }
  uint64_t failures() const { return failures_.load(); }
  // Why the last failed report failed; kind kNone when none has.
  ClientError last_error() const;
  // Waits until the service has accepted `count` reports in all (so a
  // server can wait for its first before it opens to players). False when
  // the time-out passed first.
  bool WaitForReports(uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  void Run();
  // The report now, from the fields under the mutex (held by the caller).
  std::string ReportText() const;
  void ReportChanged();

  const bool has_endpoints_;
  CRegClient client_;
  std::chrono::milliseconds period_;
  std::string bad_endpoints_;  // the item ParseEndpoints refused, if any
  bool endpoints_ok_ = true;

  mutable std::mutex mutex_;
  std::condition_variable wake_;              // the thread waits on it
  mutable std::condition_variable reported_;  // WaitForReports waits on it
  StateReport report_;
  ClientError last_error_;
  bool stopping_ = false;
  bool report_now_ = false;
  bool backing_off_ = false;
  std::atomic<uint64_t> reports_{0};
  std::atomic<uint64_t> failures_{0};
  std::thread thread_;
};

}  // namespace regclient
