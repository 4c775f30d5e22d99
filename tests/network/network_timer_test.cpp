// Repeating timers: ids, intervals, elapsed values and deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "network_test_util.h"

namespace {

using network_test::CountLines;
using network_test::LinePrefix;
using test_support::LogCapture;
using test_support::PumpUntil;

// CountLines compares a line only up to the colon that LinePrefix puts after this name, so
// whatever the log writes behind it does not matter.
constexpr char kTimerFile[] = "network_timer.cpp";

// Passed to CreateTimer as the owner, so it must outlive every pass that can fire the timer. Set
// `engine` before turning on `delete_self`, because OnTimer dereferences it without a check.
struct Expiries {
  std::vector<float> elapsed;
  CNetWork* engine = nullptr;
  bool delete_self = false;

  static void OnTimer(void* owner, int32_t timer_id, float elapsed) {
    auto* self = static_cast<Expiries*>(owner);
    self->elapsed.push_back(elapsed);
    // The expiry is recorded first, so a timer that deletes itself still leaves one entry. The
    // delete runs while the engine is still inside this timer's own callback.
    if (self->delete_self) self->engine->DeleteTimer(timer_id);
  }
};

// Pumps as the service does: one non-blocking pass, then about 10 ms.
void PumpLikeTheService(CNetWork& engine, std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  // The time is checked only between rounds, so the last pass and sleep may run past `duration`.
  while (std::chrono::steady_clock::now() < until) {
    engine.Dispatch(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(NetworkTimer, IdsAreNeverReused) {
  CNetWork engine;
  Expiries expiries;
  EXPECT_EQ(engine.CreateTimer(1000, &Expiries::OnTimer, &expiries), 1);
  EXPECT_EQ(engine.CreateTimer(1000, &Expiries::OnTimer, &expiries), 2);
  // Id 1 is freed before the third timer is created; getting 3 rather than 1 shows that a freed
  // slot is not handed out again.
  ASSERT_TRUE(engine.DeleteTimer(1));
  EXPECT_EQ(engine.CreateTimer(1000, &Expiries::OnTimer, &expiries), 3);
}

TEST(NetworkTimer, IntervalIsSplitAndElapsedIsMeasured) {
  CNetWork engine;
  Expiries expiries;
  const int id = engine.CreateTimer(1500, &Expiries::OnTimer, &expiries);
  ASSERT_EQ(id, 1);
  const TimerCtx* ctx = CNetWorkTestAccess::Timer(engine, id);
  // 1500 ms is held as 1 whole second plus the remaining 500 ms, which is 500000 microseconds.
  EXPECT_EQ(ctx->interval_sec, 1);
  EXPECT_EQ(ctx->interval_usec, 500000);
  EXPECT_EQ(ctx->repeat, -1);
  ASSERT_TRUE(PumpUntil([&] { engine.Dispatch(false); }, [&] { return !expiries.elapsed.empty(); },
                        std::chrono::milliseconds(5000)));
  // The elapsed value is in seconds. The lower bound allows 50 ms of clock error, the upper one a
  // full second of delay on a busy machine.
  EXPECT_GE(expiries.elapsed[0], 1.45f);
  EXPECT_LE(expiries.elapsed[0], 2.5f);
}

TEST(NetworkTimer, LatenessAddsToEveryPeriod) {
  CNetWork engine;
  Expiries expiries;
  ASSERT_EQ(engine.CreateTimer(100, &Expiries::OnTimer, &expiries), 1);
  PumpLikeTheService(engine, std::chrono::milliseconds(700));
  // 700 ms has room for about six periods of 100 ms plus lateness; asking for three tolerates a
  // slow machine and keeps the loop below from passing on an empty list.
  ASSERT_GE(expiries.elapsed.size(), 3u);
  // Each period is measured from the late handler, so none is shorter than
  // the interval: the schedule never catches up.
  for (float elapsed : expiries.elapsed) {
    // One millisecond under the interval, for clock and float rounding.
    EXPECT_GE(elapsed, 0.099f);
    EXPECT_LE(elapsed, 0.5f);
  }
}

// The loop's clock may be coarser than the intervals asked for; whatever it
// is, no expiry comes before its interval has passed by the true clock: the
// first counted from before the timer was made, each later one by the
// elapsed value, which is measured from before the re-arm. Lateness gets a
// wide margin, as the machine may be busy.
TEST(NetworkTimer, NeverFiresBeforeItsInterval) {
  using Clock = std::chrono::steady_clock;
  struct Timed {
    int interval_ms = 0;
    Clock::time_point created;
    bool fired = false;
    int64_t first_us = 0;
    std::vector<float> elapsed;  // of the expiries after the first
    static void OnTimer(void* owner, int32_t /*timer_id*/, float elapsed) {
      auto* self = static_cast<Timed*>(owner);
      if (self->fired) {
        self->elapsed.push_back(elapsed);
        return;
      }
      self->fired = true;
      self->first_us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - self->created)
              .count();
    }
  };
  // Below, at and between the few milliseconds a coarse clock ticks by.
  const int kIntervalsMs[] = {1, 3, 4, 7, 10, 33};
  constexpr size_t kPeriods = 12;
  constexpr int64_t kLatenessMarginUs = 1000000;

  std::vector<Timed> timers(std::size(kIntervalsMs));
  CNetWork engine;
  for (size_t i = 0; i < timers.size(); ++i) {
    timers[i].interval_ms = kIntervalsMs[i];
    timers[i].created = Clock::now();
    ASSERT_GT(engine.CreateTimer(kIntervalsMs[i], &Timed::OnTimer, &timers[i]), 0);
  }
  ASSERT_TRUE(PumpUntil([&] { engine.Dispatch(false); },
                        [&] {
                          for (const Timed& timer : timers)
                            if (timer.elapsed.size() < kPeriods) return false;
                          return true;
                        }));
  for (const Timed& timer : timers) {
    SCOPED_TRACE(std::to_string(timer.interval_ms) + " ms");
    const int64_t interval_us = int64_t{timer.interval_ms} * 1000;
    EXPECT_GE(timer.first_us, interval_us);
    EXPECT_LE(timer.first_us, interval_us + kLatenessMarginUs);
    const float shortest = static_cast<float>(interval_us) / 1e6f;
    const float longest = static_cast<float>(interval_us + kLatenessMarginUs) / 1e6f;
    for (size_t i = 0; i < timer.elapsed.size(); ++i) {
      EXPECT_GE(timer.elapsed[i], shortest) << "period " << i + 2;
      EXPECT_LE(timer.elapsed[i], longest) << "period " << i + 2;
    }
  }
}

// The loop's clock may lag by more than the engine allows for (a stalled
// tick on a busy host): the expiry it then delivers before the period is over
// is taken back, and the owner hears of the timer only once the whole
// interval has passed.
TEST(NetworkTimer, AnExpiryDeliveredEarlyWaitsForTheRestOfItsPeriod) {
  using Clock = std::chrono::steady_clock;
  constexpr int kIntervalMs = 200;
  CNetWork engine;
  Expiries expiries;
  const Clock::time_point created = Clock::now();
  const int id = engine.CreateTimer(kIntervalMs, &Expiries::OnTimer, &expiries);
  ASSERT_EQ(id, 1);
  TimerCtx* ctx = CNetWorkTestAccess::Timer(engine, id);
  const int64_t created_sec = ctx->last_sec;
  const int64_t created_usec = ctx->last_usec;

  CNetWorkTestAccess::OnTimer(ctx);  // as the loop would, too soon
  EXPECT_TRUE(expiries.elapsed.empty());
  EXPECT_EQ(ctx->last_sec, created_sec);
  EXPECT_EQ(ctx->last_usec, created_usec);
  ASSERT_NE(ctx->ev, nullptr);

  Clock::time_point first;
  ASSERT_TRUE(PumpUntil(
      [&] {
        engine.Dispatch(false);
        if (expiries.elapsed.size() == 1 && first == Clock::time_point{}) first = Clock::now();
      },
      [&] { return expiries.elapsed.size() >= 2; }));
  // The first period counted from before the timer was made, the second by
  // its elapsed value.
  EXPECT_GE(first - created, std::chrono::milliseconds(kIntervalMs));
  EXPECT_GE(expiries.elapsed[1], kIntervalMs / 1000.0f);
}

TEST(NetworkTimer, CallbackMayDeleteItsOwnTimer) {
  CNetWork engine;
  Expiries self_deleting;
  self_deleting.engine = &engine;
  self_deleting.delete_self = true;
  Expiries steady;
  ASSERT_EQ(engine.CreateTimer(5, &Expiries::OnTimer, &self_deleting), 1);
  ASSERT_EQ(engine.CreateTimer(5, &Expiries::OnTimer, &steady), 2);
  // The steady timer serves as the clock: with the same 5 ms interval, its ten expiries give the
  // deleted timer many chances to fire again.
  ASSERT_TRUE(
      PumpUntil([&] { engine.Dispatch(true); }, [&] { return steady.elapsed.size() >= 10; }));
  EXPECT_EQ(self_deleting.elapsed.size(), 1u);
  // Capturing starts only now, so the count covers this second delete and not the one made in the
  // callback.
  LogCapture log;
  EXPECT_FALSE(engine.DeleteTimer(1));
  EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", "CNetWork::DeleteTimer",
                                       "timer hander is null! id:1", kTimerFile)),
            1);
}

TEST(NetworkTimer, NullCallbackStillFiresAndReArms) {
  CNetWork engine;
  const int id = engine.CreateTimer(5, nullptr, nullptr);
  ASSERT_EQ(id, 1);
  const TimerCtx* ctx = CNetWorkTestAccess::Timer(engine, id);
  // With no callback to record anything, the time of the last expiry is the only sign of firing.
  // Seconds and microseconds are joined into one number, so 2 s and 500000 become 2500000.
  std::vector<int64_t> seen{ctx->last_sec * 1000000 + ctx->last_usec};
  ASSERT_TRUE(PumpUntil([&] { engine.Dispatch(true); },
                        [&] {
                          const int64_t last = ctx->last_sec * 1000000 + ctx->last_usec;
                          if (last != seen.back()) seen.push_back(last);
                          // The first entry is the stamp from creation, so four entries mean at
                          // least three expiries, which takes re-arming.
                          return seen.size() >= 4;
                        }));
  EXPECT_NE(ctx->ev, nullptr);
}

TEST(NetworkTimer, DeleteReportsUnknownIds) {
  CNetWork engine;
  Expiries expiries;
  ASSERT_EQ(engine.CreateTimer(1000, &Expiries::OnTimer, &expiries), 1);
  ASSERT_TRUE(engine.DeleteTimer(1));
  struct Case {
    const char* label;
    int id;
    const char* message;
  };
  // The table length stays 2 after the delete: slot 0, which no timer uses, and the emptied slot
  // 1. Id 2 is therefore the first beyond it, and -1 is logged as an unsigned 64-bit value, 2^64 -
  // 1.
  const Case cases[] = {
      {"deleted", 1, "timer hander is null! id:1"},
      {"slot 0", 0, "timer hander is null! id:0"},
      {"negative", -1, "timer id error! id:18446744073709551615 container:2"},
      {"beyond the table", 2, "timer id error! id:2 container:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_FALSE(engine.DeleteTimer(c.id));
    EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", "CNetWork::DeleteTimer", c.message, kTimerFile)),
              1);
  }
}

TEST(NetworkTimer, ExpiryWithoutRecordLogs) {
  LogCapture log;
  CNetWorkTestAccess::OnTimer(nullptr);
  EXPECT_EQ(CountLines(log, LinePrefix("ERROR", "NetWork::on_timer", "ctx is null!", kTimerFile)),
            1);
}

TEST(NetworkTimer, DestroyingTheEngineCallsNoTimer) {
  // Declared outside the block so that it can still be read after the engine is destroyed.
  Expiries expiries;
  {
    CNetWork engine;
    ASSERT_EQ(engine.CreateTimer(1, &Expiries::OnTimer, &expiries), 1);
    // No pass runs after this, so the timer is overdue but undelivered when the destructor starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it fall due
  }
  EXPECT_TRUE(expiries.elapsed.empty());
}

}  // namespace
