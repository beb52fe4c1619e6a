// The state the scheduler shares with the commands (the switch, the
// displayed cap) and the run service's (the latest run's record and the
// notification repeat window), driven by hand-moved clocks so that hours
// pass in no time.
#include "app/shell/src/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/src/run_record.hpp"
#include "app/shell/src/run_service.hpp"

namespace {

using kelvro_shell::CycleRecord;
using kelvro_shell::Scheduler;
using kelvro_shell::SchedulerClocks;
using namespace std::chrono_literals;

// Both clocks start at arbitrary points and move only when told to.
struct HandClocks {
  // Raw counts, not time points, because std::atomic adds integers directly; advance() is then a
  // plain addition, and threads reading the clock while another moves it do not race.
  std::atomic<std::chrono::steady_clock::duration::rep> mono{1'000'000};
  // Some afternoon in 2027, in the system clock's own unit.
  std::atomic<std::chrono::system_clock::duration::rep> wall{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(1'800'000'000))
          .count()};

  // Both lambdas capture this, so the object must stay in place and outlive whatever holds the
  // returned clocks. Each test declares its HandClocks first, which makes it the last destroyed.
  SchedulerClocks clocks() {
    return SchedulerClocks{
        [this] {
          return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(mono));
        },
        [this] {
          return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall));
        }};
  }
  void advance(std::chrono::steady_clock::duration d) { mono += d.count(); }
  // The duration may be negative: a wall clock can be set back, and a test below does so.
  void advance_wall(std::chrono::system_clock::duration d) { wall += d.count(); }
  std::chrono::system_clock::time_point wall_now() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall));
  }
};

TEST(SchedulerState, StartsFromTheStoredSwitchAndCapWithNoRecord) {
  struct Case {
    bool auto_rebalance;
    std::optional<std::string> cap;
  };
  // The padded " 100 " has to come back with its spaces, which shows that the cap is kept as the
  // text given, neither trimmed nor parsed.
  for (const Case& c : std::vector<Case>{{false, std::nullopt}, {true, " 100 "}, {true, "250.5"}}) {
    SCOPED_TRACE(c.cap.value_or("(none)"));
    HandClocks hand;
    Scheduler s(c.auto_rebalance, c.cap, hand.clocks());
    kelvro_shell::RunService runs(hand.clocks());
    EXPECT_EQ(s.auto_rebalance.load(), c.auto_rebalance);
    EXPECT_EQ(s.budget_cap(), c.cap);
    EXPECT_EQ(runs.last(), std::nullopt);
  }
}

TEST(SchedulerState, TheCapIsReplacedWhole) {
  HandClocks hand;
  Scheduler s(false, "100", hand.clocks());
  kelvro_shell::RunService runs(hand.clocks());
  // Starting from "100", the writes cover a value over a value, clearing, setting again after
  // clearing, and writing the same value twice.
  const std::vector<std::optional<std::string>> writes = {"250.5", std::nullopt, "1", "1"};
  for (const auto& cap : writes) {
    s.set_budget_cap(cap);
    EXPECT_EQ(s.budget_cap(), cap);
  }
}

TEST(SchedulerState, EachRecordReplacesTheLastWholeAtTheWallTimeItWasMade) {
  HandClocks hand;
  kelvro_shell::RunService runs(hand.clocks());
  struct Step {
    std::chrono::minutes later;  // wall time passing before the record
    const char* trigger;
    const char* outcome;
    std::optional<std::string> detail;
  };
  // A tick, a manual run between two ticks, the next tick; a record without
  // a detail leaves none of the previous one's behind.
  const std::vector<Step> steps = {
      {0min, "auto", "executed", "2건 주문 체결"},
      {2min, "manual", "error", "신호 소스: 서버 응답 없음: HTTP 500"},
      {3min, "auto", "idle", std::nullopt},
      {5min, "auto", "already_executed", "이미 실행됨"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.trigger + std::string(" ") + step.outcome);
    // The steps accumulate, so the four records are made 0, 2, 5 and 10 minutes after the start.
    // The clock stands still between this call and the comparison, so the expected time can be
    // exact.
    hand.advance_wall(step.later);
    runs.last_run().record(step.trigger, step.outcome, step.detail);
    EXPECT_EQ(runs.last(), (CycleRecord{step.trigger, step.outcome, step.detail, hand.wall_now()}));
  }
}

TEST(SchedulerState, LastHandsOutACopy) {
  HandClocks hand;
  kelvro_shell::RunService runs(hand.clocks());
  runs.last_run().record(kelvro_shell::kTriggerManual, "executed", "첫 실행");
  // Taken before the second record: if last() handed out a view of shared state, the checks below
  // would see "auto" and the second detail instead.
  const auto copy = runs.last();
  hand.advance_wall(5min);
  runs.last_run().record(kelvro_shell::kTriggerAuto, "alarm", "두 번째");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->trigger, "manual");
  EXPECT_EQ(copy->detail, "첫 실행");
  EXPECT_EQ(runs.last()->trigger, "auto");
  EXPECT_LT(copy->at, runs.last()->at);
}

TEST(SchedulerState, NotificationKeyJoinsOutcomeAndBody) {
  EXPECT_EQ(kelvro_shell::notification_key("executed", "2건 체결"), "executed:2건 체결");
  EXPECT_EQ(kelvro_shell::notification_key("alarm", ""), "alarm:");
}

TEST(NotificationWindow, AKeyIsShownAgainOnlyAfterSixHoursSinceItWasLastShown) {
  struct Step {
    std::chrono::seconds at;  // since the first showing, on the monotonic clock
    const char* key;
    bool shown;
  };
  const std::vector<Step> steps = {
      {0s, "alarm:A", true},
      {300s, "alarm:A", false},
      {300s, "alarm:B", true},  // another body is its own key
      {300s, "error:A", true},  // and so is another outcome
      {21599s, "alarm:A", false},
      {21600s, "alarm:A", true},  // exactly the window: shown
      {21900s, "alarm:B", true},  // B's window began at 300 s
      {21900s, "alarm:A", false},
      {43199s, "alarm:A", false},  // counts from the latest showing at 21600 s
      {43200s, "alarm:A", true},
  };
  HandClocks hand;
  kelvro_shell::RunService runs(hand.clocks());
  std::chrono::seconds now = 0s;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + "s " + step.key);
    // The table holds times since the start while the clock takes increments, so steps must be in
    // ascending order. Steps sharing a time, such as the three at 300 s, advance it by zero.
    hand.advance(step.at - now);
    now = step.at;
    // Asking is also what starts a window: an admitted call restarts it, a refused one leaves it
    // alone. The refusal at 21599 s therefore does not delay the showing at 21600 s.
    EXPECT_EQ(runs.admit_notification(step.key), step.shown);
  }
}

TEST(NotificationWindow, SevenHoursOfTheSameNoticeEveryTickShowItTwice) {
  HandClocks hand;
  kelvro_shell::RunService runs(hand.clocks());
  const std::string key = kelvro_shell::notification_key("alarm", "미확정 실행이 있습니다");
  std::vector<long> shown_at;
  // Ticks 300 s apart plus a few seconds of cycle each, as the loop makes them.
  std::chrono::seconds t = 10s;
  hand.advance(t);
  // Ticks fall at 10 + 303k seconds. 71 × 303 = 21513 is still inside the window and 72 × 303 =
  // 21816 is past it, so the second showing comes at 21826. A third would need another 21816 s,
  // beyond the loop's end at 25210.
  while (t <= 10s + 7h) {
    if (runs.admit_notification(key)) shown_at.push_back(t.count());
    hand.advance(303s);
    t += 303s;
  }
  ASSERT_EQ(shown_at.size(), 2u);
  EXPECT_EQ(shown_at[0], 10);
  EXPECT_GE(shown_at[1] - shown_at[0], 21600);
  // The showing waits for the first tick at or past the window's end, so it is late by less than
  // one tick.
  EXPECT_LT(shown_at[1] - shown_at[0], 21600 + 303);
}

TEST(NotificationWindow, OnlyTheMonotonicClockCounts) {
  HandClocks hand;
  kelvro_shell::RunService runs(hand.clocks());
  ASSERT_TRUE(runs.admit_notification("alarm:A"));
  // The wall clock jumps a day ahead (or back): the window is unmoved.
  hand.advance_wall(24h);
  hand.advance(60s);
  EXPECT_FALSE(runs.admit_notification("alarm:A"));
  hand.advance_wall(-48h);
  // The monotonic clock is now 6 h 60 s past the showing while the wall clock stands a day behind
  // its start, so a window measured on wall time would still refuse.
  hand.advance(6h);
  EXPECT_TRUE(runs.admit_notification("alarm:A"));
}

TEST(SchedulerConcurrency, WritersAndReadersNeverSeeAMixedRecordOrCap) {
  HandClocks hand;
  Scheduler s(false, std::nullopt, hand.clocks());
  kelvro_shell::RunService runs(hand.clocks());
  // At most 9: the reader takes the writer's index from one final digit, and a cap such as "400.5"
  // must be five characters long.
  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each value carries its writer's index, so the reader can tell whether parts belong
      // together. Writer 2 records "auto", "outcome-2" and "outcome-2-detail-17"; "manual" beside
      // "outcome-2" would be a mix of two writers.
      const std::string outcome = "outcome-" + std::to_string(w);
      const std::string cap = std::to_string(w + 1) + "00.5";
      for (int i = 0; i < kRounds; ++i) {
        runs.last_run().record(w % 2 == 0 ? "auto" : "manual", outcome,
                               outcome + "-detail-" + std::to_string(i));
        s.set_budget_cap(i % 3 == 0 ? std::optional<std::string>() : cap);
        s.auto_rebalance.store(i % 2 == 0);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      if (auto rec = runs.last()) {
        const std::string w = rec->outcome.substr(rec->outcome.size() - 1);
        const bool trigger_fits = rec->trigger == ((w[0] - '0') % 2 == 0 ? "auto" : "manual");
        if (!trigger_fits || !rec->detail || !rec->detail->starts_with(rec->outcome + "-detail-"))
          ++mixed;
      }
      if (auto cap = s.budget_cap(); cap && !(cap->size() == 5 && cap->ends_with("00.5"))) ++mixed;
    }
  });
  // Writers are joined before done is set, so the reader keeps checking for as long as anyone
  // writes. Joining the reader before setting done would hang.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  ASSERT_TRUE(runs.last());
  // Which writer finishes last is open, but each counts its rounds upwards, so the final record
  // must be some writer's last round, 1999.
  EXPECT_EQ(runs.last()->detail->substr(runs.last()->detail->rfind('-') + 1),
            std::to_string(kRounds - 1));
}

TEST(SchedulerConcurrency, OfManyThreadsAskingForTheSameKeyAtOnceOneShowsIt) {
  HandClocks hand;
  kelvro_shell::RunService runs(hand.clocks());
  constexpr int kThreads = 8;
  std::atomic<int> shown{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Acts as a starting gate: no thread asks until all eight have arrived, which makes them
      // compete for the same keys.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Eight threads make 400 requests for 50 keys. The clock never moves, so no window runs out
      // and each key can be admitted once.
      for (int k = 0; k < 50; ++k)
        if (runs.admit_notification("alarm:key-" + std::to_string(k))) ++shown;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shown.load(), 50);
}

}  // namespace
