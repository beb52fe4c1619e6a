// The scheduler loop over simulated time: the loop's sleeps move the
// scheduler's clocks instead of waiting, so a day of ticks runs in
// milliseconds. Cycles run on real engines, over scripted doubles or against
// the simulated exchange; notifications go to a scripted notifier that also
// notes what the page would have shown at the moment it was called.
#include <gtest/gtest.h>

// Artifact documents are written with designated initializers naming only the
// members that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/tests/support/engine_fakes.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/scheduler.hpp"
#include "app/shell/src/outcome.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/process.hpp"
#include "testing/src/scripted_notifier.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace engine_fakes;
using kelvro_shell::CoreHandle;
using kelvro_shell::CycleRecord;
using kelvro_shell::NoticeKind;
using kelvro_shell::RunService;
using kelvro_shell::Scheduler;
using kelvro_shell::SchedulerClocks;
using kelvro_shell::SchedulerLoopDeps;
using kelvro_shell::ShellRuntime;
using kelvro_testing::ScriptedNotifier;
using std::chrono::seconds;

const auto kWall0 = at_noon("2026-05-04");
const auto kMono0 = std::chrono::steady_clock::time_point{} + 1000h;

const std::string kExecuted = "리밸런싱 주문이 체결 확인까지 완료되었습니다.";
const std::string kPrepareFailed = "주문 준비 실패(주문 미접수): ";

}  // namespace

namespace kelvro_testing {
void PrintTo(const ScriptedNotifier::Call& c, std::ostream* os) {
  *os << "(" << kelvro_shell::notice_title(c.kind) << ", \"" << c.body << "\")";
}
}  // namespace kelvro_testing

namespace {

// A notification as the notifier saw it: when (seconds after the loop
// started), what, and the record the page held at that moment.
struct Shown {
  long at;
  ScriptedNotifier::Call call;
  std::optional<CycleRecord> last_then;
};

// The loop on the calling thread over simulated time.
class LoopRun {
 public:
  explicit LoopRun(bool auto_rebalance)
      : scheduler(std::make_shared<Scheduler>(auto_rebalance, std::nullopt, clocks())),
        runs(std::make_shared<RunService>(clocks())),
        notifier(std::make_shared<ScriptedNotifier>()) {
    notifier->on_call([this](const ScriptedNotifier::Call& call) {
      shown.push_back({now(), call, runs->last()});
    });
  }

  // The handle around an engine, or around nothing.
  void assemble(std::optional<kelvro_core::KelvroCore> engine) {
    core = engine ? std::make_shared<CoreHandle>(ShellRuntime(std::move(*engine)))
                  : std::make_shared<CoreHandle>();
  }

  // Runs the loop until `span` of simulated time has passed. `between` runs
  // after each tick with the number of ticks so far.
  void run_for(seconds span, std::function<void(int)> between = {}) {
    SchedulerLoopDeps deps;
    deps.core = core;
    deps.runs = runs;
    deps.notifier = with_notifier ? notifier : nullptr;
    deps.check_update = [this] {
      update_checks.push_back(now());
      elapsed_ += check_duration;
    };
    deps.sleep = [&, started = false](std::chrono::milliseconds d) mutable {
      if (started) {
        ++ticks;
        if (between) between(ticks);
      }
      started = true;
      elapsed_ += d;
      return elapsed_ <= span;
    };
    kelvro_shell::run_loop(deps, *scheduler);
  }

  // Simulated seconds since the loop started.
  long now() const { return std::chrono::duration_cast<seconds>(elapsed_).count(); }
  std::chrono::system_clock::time_point wall_at(long s) const { return kWall0 + seconds(s); }

  std::vector<long> shown_at() const {
    std::vector<long> at;
    for (const Shown& s : shown) at.push_back(s.at);
    return at;
  }

  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<RunService> runs;
  std::shared_ptr<ScriptedNotifier> notifier;
  std::shared_ptr<CoreHandle> core;
  bool with_notifier = true;
  std::chrono::milliseconds check_duration{0};

  int ticks = 0;
  std::vector<long> update_checks;
  std::vector<Shown> shown;

 private:
  // The scheduler's and the runs' clocks: both move with simulated time.
  SchedulerClocks clocks() {
    return SchedulerClocks{[this] { return kMono0 + elapsed_; },
                           [this] { return kWall0 + elapsed_; }};
  }

  std::chrono::milliseconds elapsed_{0};
};

std::optional<kelvro_core::KelvroCore> open_engine(EngineRig& rig) {
  auto engine = rig.try_open();
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().display());
  if (!engine) return std::nullopt;
  return std::move(*engine);
}

// ---- no cycle: only the update check ----

// The update check runs on the first tick and then on the first tick that
// starts at least 12 hours after the previous check started, whatever the
// switch and the engine. Ticks start 300 s plus the tick's own duration
// apart, so a slow check moves every later tick.
TEST(SchedulerLoop, UpdateChecksOnTickBoundariesWithoutAnyCycle) {
  struct Row {
    const char* name;
    bool auto_rebalance;
    enum { NoHandle, EmptyHandle, Engine } core;
    std::chrono::milliseconds check_duration;
    std::vector<long> checks;
  };
  const std::vector<Row> rows = {
      // 10 + 144 × 300 = 43210: the 145th tick is the first 12 hours on.
      {"switch off, engine assembled", false, Row::Engine, 0ms, {10, 43210, 86410}},
      {"switch on, engine not assembled", true, Row::EmptyHandle, 0ms, {10, 43210, 86410}},
      {"switch on, no handle registered", true, Row::NoHandle, 0ms, {10, 43210, 86410}},
      // A check's 7 seconds move every later tick: after the first, ticks
      // start at 17 + k × 300, the first 12 hours on at 43217; after that
      // check, at 43224 + k × 300, the next at 86424 (not 12 hours after
      // the first check's end, 86417, which is no tick).
      {"switch off, a check that takes 7 s", false, Row::Engine, 7000ms, {10, 43217, 86424}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    rig.serve({});
    LoopRun run(row.auto_rebalance);
    run.check_duration = row.check_duration;
    if (row.core == Row::Engine) run.assemble(open_engine(rig));
    if (row.core == Row::EmptyHandle) run.assemble(std::nullopt);
    run.run_for(25h);

    EXPECT_EQ(run.update_checks, row.checks);
    EXPECT_GT(run.ticks, 280);
    EXPECT_EQ(run.runs->last(), std::nullopt) << "no cycle, no record";
    EXPECT_TRUE(run.shown.empty());
    EXPECT_EQ(rig.source->fetches, 0u);
    EXPECT_TRUE(rig.broker->calls.empty());
  }
}

// The switch is read afresh on every tick: turned on between ticks, the next
// tick runs a cycle; turned off, the next one does not.
TEST(SchedulerLoop, TheSwitchTakesEffectAtTheNextTick) {
  EngineRig rig;
  rig.source->current.reset();  // nothing to do: every cycle is idle
  LoopRun run(false);
  run.assemble(open_engine(rig));
  std::vector<std::size_t> fetches_after_tick;
  run.run_for(1500s, [&](int tick) {
    fetches_after_tick.push_back(rig.source->fetches);
    if (tick == 2) run.scheduler->auto_rebalance = true;
    if (tick == 4) run.scheduler->auto_rebalance = false;
  });
  EXPECT_EQ(fetches_after_tick, (std::vector<std::size_t>{0, 0, 1, 2, 2}));
  ASSERT_TRUE(run.runs->last().has_value());
  EXPECT_EQ(run.runs->last()->outcome, "idle");
  EXPECT_EQ(run.runs->last()->at, run.wall_at(910));
}

// ---- cycles, records and notifications ----

TEST(SchedulerLoop, RecordsAndNotificationsOverSimulatedHours) {
  struct Row {
    const char* name;
    seconds span;
    // Scripts the doubles before the engine opens.
    std::function<void(EngineRig&)> arrange;
    // Runs after each tick (given the count so far).
    std::function<void(EngineRig&, int)> between;
    bool notifier_fails;
    std::vector<long> shown_at;
    std::vector<ScriptedNotifier::Call> calls;
    std::string last_outcome;
  };
  const std::string refused = "HTTP 503";
  const auto refuse_every_preflight = [](const std::string& why) {
    return [why](EngineRig& rig) {
      for (int i = 0; i < 200; ++i)
        rig.broker->prepare_results.push_back(
            kelvro_base::fail(BrokerError::of(BrokerError::Kind::NotSubmitted, why.c_str())));
    };
  };
  const std::string body = kPrepareFailed + refused;
  const std::vector<Row> rows = {
      // 84 ticks in 7 hours, the same alarm on each: shown on the first and
      // on the first at least 21600 s later (10 + 72 × 300).
      {"the same alarm every tick for 7 hours",
       7h,
       refuse_every_preflight(refused),
       {},
       false,
       {10, 21610},
       {{NoticeKind::Alarm, body}, {NoticeKind::Alarm, body}},
       "broker_unavailable"},
      // The key was stored when the first showing was let through, so a
      // notifier that fails is not asked again within the window either.
      {"a notifier that fails is not retried within 6 hours",
       7h,
       refuse_every_preflight(refused),
       {},
       true,
       {10, 21610},
       {{NoticeKind::Alarm, body}, {NoticeKind::Alarm, body}},
       "broker_unavailable"},
      {"two alarms taking turns: each shown once",
       2000s,
       [](EngineRig& rig) {
         for (int i = 0; i < 10; ++i)
           for (const char* why : {"A", "B"})
             rig.broker->prepare_results.push_back(
                 kelvro_base::fail(BrokerError::of(BrokerError::Kind::NotSubmitted, why)));
       },
       {},
       false,
       {10, 310},
       {{NoticeKind::Alarm, kPrepareFailed + "A"}, {NoticeKind::Alarm, kPrepareFailed + "B"}},
       "broker_unavailable"},
      // A new artifact after every tick, each executed: the same text three
      // times in a row, all shown.
      {"a rebalance on consecutive ticks: never suppressed",
       900s,
       [](EngineRig& rig) {
         rig.serve({.holdings = {{"AAPL", "1"}}});
       },
       [](EngineRig& rig, int tick) {
         const std::string prev = hash_of(*rig.source->current);
         if (tick == 1) rig.serve({.holdings = {{"AAPL", "0.5"}, {"MSFT", "0.5"}}, .prev = prev});
         if (tick == 2) rig.serve({.holdings = {{"AAPL", "0.25"}, {"MSFT", "0.75"}}, .prev = prev});
       },
       false,
       {10, 310, 610},
       {{NoticeKind::RebalanceDone, kExecuted},
        {NoticeKind::RebalanceDone, kExecuted},
        {NoticeKind::RebalanceDone, kExecuted}},
       "executed"},
      {"the sign-in ended: suppressed like an alarm",
       7h,
       [](EngineRig& rig) {
         for (int i = 0; i < 200; ++i)
           rig.source->next.push_back(kelvro_base::fail(kelvro_core::SourceError::denied(401)));
       },
       {},
       false,
       {10, 21610},
       {{NoticeKind::ReauthRequired, kelvro_shell::kReauthText.data()},
        {NoticeKind::ReauthRequired, kelvro_shell::kReauthText.data()}},
       "reauth_required"},
      {"nothing to do: recorded, nothing shown",
       1000s,
       [](EngineRig& rig) { rig.source->current.reset(); },
       {},
       false,
       {},
       {},
       "idle"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kelvro_testing::CapturingSink sink;
    EngineRig rig;
    rig.serve({});
    row.arrange(rig);
    LoopRun run(true);
    run.assemble(open_engine(rig));
    if (row.notifier_fails) run.notifier->fail_with("daemon gone");
    run.run_for(row.span, [&](int tick) {
      if (row.between) row.between(rig, tick);
    });

    EXPECT_EQ(run.shown_at(), row.shown_at);
    EXPECT_EQ(run.notifier->calls(), row.calls);
    // Every notification came after its tick's record was written.
    for (const Shown& s : run.shown) {
      ASSERT_TRUE(s.last_then.has_value()) << "notified at " << s.at << " before any record";
      EXPECT_EQ(s.last_then->trigger, "auto");
      EXPECT_EQ(s.last_then->outcome, row.last_outcome);
      EXPECT_EQ(s.last_then->at, run.wall_at(s.at)) << "notified at " << s.at;
    }
    // The record of the latest tick, failed notification or not.
    const long last_tick = 10 + 300 * (run.ticks - 1);
    const auto last = run.runs->last();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->trigger, "auto");
    EXPECT_EQ(last->outcome, row.last_outcome) << last->detail.value_or("");
    EXPECT_EQ(last->at, run.wall_at(last_tick));

    std::vector<std::string> warnings;
    for (const auto& r : sink.records())
      if (r.target == "kelvro_shell::scheduler") warnings.push_back(r.message);
    const std::vector<std::string> expected_warnings(row.notifier_fails ? row.calls.size() : 0,
                                                     "알림 발송 실패: 알림 전송 실패: daemon gone");
    EXPECT_EQ(warnings, expected_warnings);
  }
}

// A cycle whose view asks for a notification while no notifier is
// registered: recorded, nothing else happens.
TEST(SchedulerLoop, NoNotifierRegistered) {
  EngineRig rig;
  rig.serve({});
  LoopRun run(true);
  run.with_notifier = false;
  run.assemble(open_engine(rig));
  run.run_for(100s);
  EXPECT_TRUE(run.shown.empty());
  ASSERT_TRUE(run.runs->last().has_value());
  EXPECT_EQ(run.runs->last()->outcome, "executed");
}

// A manual run between two ticks replaces the record; the next tick's
// replaces it again.
TEST(SchedulerLoop, AManualRecordBetweenTicksIsReplacedByTheNextTick) {
  EngineRig rig;
  rig.source->current.reset();
  LoopRun run(true);
  run.assemble(open_engine(rig));
  std::vector<std::string> triggers;
  run.run_for(700s, [&](int tick) {
    triggers.push_back(run.runs->last()->trigger);
    if (tick == 1) {
      run.runs->last_run().record("manual", "executed", kExecuted);
      triggers.push_back(run.runs->last()->trigger);
    }
  });
  EXPECT_EQ(triggers, (std::vector<std::string>{"auto", "manual", "auto", "auto"}));
  EXPECT_EQ(run.runs->last(), (CycleRecord{"auto", "idle", std::nullopt, run.wall_at(610)}));
}

// A handle some command left poisoned is taken over: the loop goes on
// running cycles, and commands still refuse the handle.
TEST(SchedulerLoop, APoisonedHandleIsTakenOver) {
  EngineRig rig;
  rig.serve({});
  LoopRun run(true);
  run.assemble(open_engine(rig));
  try {
    auto guard = run.core->lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("a command failed half-way");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(run.core->poisoned());

  run.run_for(100s);
  ASSERT_TRUE(run.runs->last().has_value());
  EXPECT_EQ(run.runs->last()->outcome, "executed");
  EXPECT_EQ(run.notifier->calls(),
            (std::vector<ScriptedNotifier::Call>{{NoticeKind::RebalanceDone, kExecuted}}));
  EXPECT_FALSE(run.core->lock().has_value());
}

// A tick ended by an exception (here the notification's) must not end the
// thread (which would end the process): the tick's update check still runs
// and the later ticks run their cycles.
TEST(SchedulerLoop, ATickEndedByAnExceptionDoesNotEndTheLoop) {
  kelvro_testing::CapturingSink sink;
  EngineRig rig;
  rig.serve({});
  LoopRun run(true);
  bool thrown = false;
  run.notifier->on_call([&](const ScriptedNotifier::Call&) {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("notifier blew up");
    }
  });
  run.assemble(open_engine(rig));
  std::vector<std::optional<CycleRecord>> records;
  run.run_for(700s, [&](int) { records.push_back(run.runs->last()); });

  EXPECT_TRUE(thrown);
  EXPECT_FALSE(run.core->poisoned());
  EXPECT_EQ(run.update_checks, (std::vector<long>{10}));
  ASSERT_EQ(records.size(), 3u);
  const std::vector<std::string> outcomes = {"executed", "already_executed", "already_executed"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(records[i].has_value());
    EXPECT_EQ(records[i]->trigger, "auto");
    EXPECT_EQ(records[i]->outcome, outcomes[i]);
    EXPECT_EQ(records[i]->at, run.wall_at(10 + 300 * static_cast<long>(i)));
  }
  bool logged = false;
  for (const auto& r : sink.records())
    if (r.target == "kelvro_shell::scheduler" && r.level == kelvro_base::log::Level::Error &&
        r.field("error") == "notifier blew up")
      logged = true;
  EXPECT_TRUE(logged);
}

// A broker that throws half-way through placing orders ends that cycle as
// an error, not as an exception: the handle is not poisoned, the engine is
// back in Idle, and the later ticks are blocked by the unconfirmed run (not
// refused by the state machine) until it is confirmed or reset.
TEST(SchedulerLoop, ABrokerThrowingWhilePlacingLeavesTheRunUnconfirmed) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  bool thrown = false;
  rig.broker->after_order = [&](const std::string&, std::size_t) {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("broker blew up");
    }
  };
  LoopRun run(true);
  run.assemble(open_engine(rig));
  std::vector<std::optional<CycleRecord>> records;
  run.run_for(700s, [&](int) { records.push_back(run.runs->last()); });

  EXPECT_TRUE(thrown);
  EXPECT_FALSE(run.core->poisoned());
  EXPECT_EQ(run.update_checks, (std::vector<long>{10}));
  ASSERT_EQ(records.size(), 3u);
  const std::vector<std::string> outcomes = {"error", "recovery_required", "recovery_required"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(records[i].has_value());
    EXPECT_EQ(records[i]->outcome, outcomes[i]);
  }
  EXPECT_EQ(records[0]->detail,
            "엔진 내부 오류 — 이번 실행 중단 (주문이 나갔을 수 있는 실행은 미확인으로 남김)");
  EXPECT_EQ(rig.broker->count("place_orders"), 1u);
  auto guard = run.core->lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(guard->core()->state(), kelvro_core::CoreState::Idle);
  EXPECT_EQ(guard->core()->pending(), std::vector<std::string>{hash});
}

// ---- against the simulated exchange ----

struct SimEngine {
  kelvro_okx_sim::OkxSim sim;
  kelvro_testing::TempDir dir{"kelvro-scheduler-sim"};
  std::shared_ptr<SourceScript> source = std::make_shared<SourceScript>();

  std::optional<kelvro_core::KelvroCore> open() {
    auto transport = kelvro_brokers::NetTransport::with_base_url(sim.url());
    EXPECT_TRUE(transport.has_value());
    if (!transport) return std::nullopt;
    auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
        std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)),
        sim.api_credentials(), kelvro_brokers::OkxTimings::zero());
    auto engine = kelvro_core::KelvroCore::open_for_account(
        dir.path() / "kelvro.db", std::move(broker), std::make_unique<ScriptedSource>(source),
        verification_key(), test_account());
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().display());
    if (!engine) return std::nullopt;
    return std::move(*engine);
  }
};

// The exchange refusing this computer's IP on every tick for 7 hours, then
// accepting it again: the refusal is shown twice (with the whitelist hint),
// the rebalance that then goes through once, and nothing is ordered before.
TEST(SchedulerLoop, AnExchangeRefusingTheIpForHoursAgainstTheSimulator) {
  SimEngine e;
  e.sim.set_balance("USDT", dec("1000"));
  e.sim.add_stock_token(kelvro_okx_sim::TokenSpec{"AAPL", dec("99.9"), dec("100")});
  ASSERT_TRUE(e.sim.start());
  e.source->current = signed_artifact({.holdings = {{"AAPL", "1"}}});
  e.sim.script_fault(
      kelvro_okx_sim::FaultRule{"", "", 100000, kelvro_okx_sim::Fault::ip_refused()});

  LoopRun run(true);
  run.assemble(e.open());
  std::size_t orders_while_refused = 0;
  run.run_for(7h + 600s, [&](int tick) {
    if (tick == 84) {
      orders_while_refused = e.sim.orders().size();
      e.sim.clear_faults();
    }
  });

  EXPECT_EQ(orders_while_refused, 0u);
  EXPECT_FALSE(e.sim.orders().empty());
  ASSERT_EQ(run.shown_at(), (std::vector<long>{10, 21610, 25210}));
  const auto calls = run.notifier->calls();
  EXPECT_EQ(calls[0], calls[1]);
  EXPECT_EQ(calls[0].kind, NoticeKind::Alarm);
  EXPECT_NE(calls[0].body.find("50110"), std::string::npos) << calls[0].body;
  EXPECT_TRUE(calls[0].body.ends_with(kelvro_shell::kWhitelistHint)) << calls[0].body;
  EXPECT_EQ(calls[2], (ScriptedNotifier::Call{NoticeKind::RebalanceDone, kExecuted}));
  EXPECT_EQ(run.runs->last()->outcome, "already_executed");
}

// ---- the thread ----

// The thread carries its name (what `top -H` and a debugger show) and runs
// the loop on copies it owns.
TEST(SchedulerSpawn, TheThreadIsNamedAndRunsTheLoop) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool sleeping = false;
    bool release = false;
    bool ended = false;
  };
  auto gate = std::make_shared<Gate>();
  SchedulerLoopDeps deps;
  deps.sleep = [gate](std::chrono::milliseconds) {
    std::unique_lock<std::mutex> held(gate->mu);
    gate->sleeping = true;
    gate->cv.notify_all();
    gate->cv.wait(held, [&] { return gate->release; });
    gate->ended = true;
    gate->cv.notify_all();
    return false;
  };
  ASSERT_TRUE(kelvro_shell::spawn(deps, std::make_shared<Scheduler>(false, std::nullopt)));
  {
    std::unique_lock<std::mutex> held(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(held, 10s, [&] { return gate->sleeping; }));
  }
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "kelvro-schedule"), names.end());
  {
    std::unique_lock<std::mutex> held(gate->mu);
    gate->release = true;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(held, 10s, [&] { return gate->ended; }));
  }
}

// Runs only in the child process started below, whose address space is
// capped so that no thread stack fits any more.
TEST(SchedulerSpawnChild, AThreadThatCannotStartIsLoggedAndTheCallerGoesOn) {
  if (!std::getenv("KELVRO_SPAWN_CHILD")) GTEST_SKIP() << "runs in a child process only";
  kelvro_testing::CapturingSink sink;
  auto scheduler = std::make_shared<Scheduler>(true, std::nullopt);
  auto runs = std::make_shared<RunService>();
  SchedulerLoopDeps deps;
  deps.runs = runs;
  deps.sleep = [](std::chrono::milliseconds) { return false; };

  // What is mapped now plus a little: room for the caller's small
  // allocations, none for a new thread's stack (8 MiB by default).
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long vm_kb = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoull(line.substr(7));
  ASSERT_GT(vm_kb, 0u);
  const rlimit cap{(vm_kb + 2048) * 1024, (vm_kb + 2048) * 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);

  const bool started = kelvro_shell::spawn(deps, scheduler);
  const auto records = sink.records();
  ASSERT_FALSE(started);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kelvro_base::log::Level::Error);
  EXPECT_EQ(records[0].target, "kelvro_shell::scheduler");
  EXPECT_TRUE(records[0].message.starts_with("스케줄러 스레드 시작 실패: ")) << records[0].message;
  EXPECT_GT(records[0].message.size(), std::string("스케줄러 스레드 시작 실패: ").size());
  // The shared state is untouched and still usable.
  runs->last_run().record("manual", "idle", std::nullopt);
  EXPECT_TRUE(runs->last().has_value());
  if (!::testing::Test::HasFailure()) std::printf("KELVRO-SPAWN-CHILD-PASSED\n");
}

TEST(SchedulerSpawn, AThreadThatCannotStartIsLoggedAndTheCallerGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The child caps its address space, which the sanitizers' shadow memory
  // cannot live with.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  kelvro_testing::ProcessSpec spec;
  spec.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=SchedulerSpawnChild.*"};
  spec.env["KELVRO_SPAWN_CHILD"] = "1";
  const auto r = kelvro_testing::run_process(spec);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("KELVRO-SPAWN-CHILD-PASSED"), std::string::npos) << r.out << r.err;
}

}  // namespace
