// The run service's manual runs over a real engine that trades at the
// simulated exchange and fetches from the simulated signal service: what a
// run answers, records and notifies for each way it can end, the retry after
// an unconfirmed run, and the refusals of an empty or poisoned handle.
#include "app/shell/src/run_service.hpp"

#include <gtest/gtest.h>

#include "app/shell/tests/support/simulated_setup.hpp"

namespace {

using namespace shell_test;

// ---- what a manual run answers, records and notifies ----

TEST(ManualCycle, EachWayARunEnds) {
  struct Row {
    const char* name;
    // Publishes and arranges; returns the hash the answer must carry, if any.
    std::function<std::optional<std::string>(SimulatedSetup&)> arrange;
    std::string outcome;
    std::optional<std::string> detail;
    std::optional<AlarmDto> alarm;
    std::vector<Notice> notices;
  };
  const std::vector<Row> rows = {
      {"executed",
       [](SimulatedSetup& s) -> std::optional<std::string> { return s.publish(); },
       "executed",
       kExecuted,
       std::nullopt,
       {{NoticeKind::RebalanceDone, kExecuted}}},
      // An invalid artifact left its alarm in the engine (a scheduled cycle
      // that nobody has reported yet); the service then mends the artifact.
      {"executed while an alarm waits: the alarm is notified instead",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         const std::string hash = s.publish();
         s.signal->set_fault(kLatestPath, kelvro_signal_sim::Fault::with_rule(
                                              kelvro_signal_sim::RuleBreak::DuplicateSymbol));
         s.with_engine([](kelvro_core::KelvroCore& engine) {
           ASSERT_TRUE(engine.run_cycle(std::chrono::system_clock::now()));
           ASSERT_TRUE(engine.alarm().has_value());
         });
         s.signal->clear_faults();
         return hash;
       },
       "executed",
       kExecuted,
       AlarmDto{"artifact_invalid", kDuplicate},
       {{NoticeKind::Alarm, kDuplicate}}},
      {"already executed: nothing to notify",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         const std::string hash = s.publish();
         s.with_engine([](kelvro_core::KelvroCore& engine) {
           ASSERT_TRUE(engine.run_cycle(std::chrono::system_clock::now()));
         });
         return hash;
       },
       "already_executed",
       std::nullopt,
       std::nullopt,
       {}},
      {"nothing published: idle, nothing to notify",
       [](SimulatedSetup&) -> std::optional<std::string> { return std::nullopt; },
       "idle",
       std::nullopt,
       std::nullopt,
       {}},
      {"service failing: its reason, nothing to notify",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         s.publish();
         s.signal->set_fault(kLatestPath, kelvro_signal_sim::Fault::with_status(503));
         return std::nullopt;
       },
       "source_unavailable",
       "HTTP 503",
       std::nullopt,
       {}},
      // A refusal, but an answer like any other: the page offers the reset.
      {"an earlier run unconfirmed: recovery required",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         s.publish();
         s.leave_an_unconfirmed_run();
         return std::nullopt;
       },
       "recovery_required",
       kRecovery,
       std::nullopt,
       {{NoticeKind::Alarm, kRecovery}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedSetup s;
    const std::optional<std::string> hash = row.arrange(s);
    if (HasFatalFailure()) return;

    auto answer = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, false);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (RunOutcomeDto{row.outcome, hash, row.detail, row.alarm}));
    EXPECT_EQ(s.notifier.shown(), row.notices);
    auto last = s.runs.last();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->trigger, "manual");
    EXPECT_EQ(last->outcome, row.outcome);
    EXPECT_EQ(last->detail, row.detail);
    s.with_engine([](kelvro_core::KelvroCore& engine) {
      EXPECT_FALSE(engine.alarm().has_value()) << "the run takes the alarm";
    });
  }
}

// An engine error is recorded and notified like any result, and only then
// turned into the command's error.
TEST(ManualCycle, AnEngineErrorIsRecordedAndNotifiedThenReturnedAsCore) {
  SimulatedSetup s;
  s.publish();
  s.okx.script_fault({"POST", kOrderPath, 100, kelvro_okx_sim::Fault::status_code(500)});

  auto answer = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, false);
  ASSERT_FALSE(answer);
  const ShellError& error = answer.error();
  EXPECT_EQ(error.kind(), ShellError::Kind::Core);
  const std::string detail(error.detail());
  EXPECT_TRUE(detail.starts_with(kOrderUnknownPrefix)) << detail;
  EXPECT_EQ(error.display(), "코어 오류: " + detail);
  EXPECT_EQ(s.notifier.shown(), (std::vector<Notice>{{NoticeKind::Alarm, detail}}));
  auto last = s.runs.last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->trigger, "manual");
  EXPECT_EQ(last->outcome, "error");
  EXPECT_EQ(last->detail, detail);
}

TEST(ManualCycle, RetryResetsTheUnconfirmedRunThenTradesAgain) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  s.leave_an_unconfirmed_run();
  if (HasFatalFailure()) return;
  s.okx.clear_faults();

  // Without the reset the run stays blocked, however often it is asked.
  auto blocked = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, false);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->outcome, "recovery_required");
  const std::size_t orders_before = s.okx.orders().size();

  auto retried = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, true);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
  EXPECT_GT(s.okx.orders().size(), orders_before);
  EXPECT_EQ(s.notifier.shown().back(), (Notice{NoticeKind::RebalanceDone, kExecuted}));
  EXPECT_EQ(s.runs.last()->outcome, "executed");
  s.with_engine([](kelvro_core::KelvroCore& engine) { EXPECT_TRUE(engine.pending().empty()); });
  SideConnection journal(s.journal_file());
  EXPECT_EQ(journal.column("SELECT reason FROM intent_abort"),
            std::vector<std::string>{std::string(kelvro_core::kResetReason)});
}

// What the command line prints besides the page's answer: the engine's own
// error of a blocked run, and how many runs a reset gave up with the
// unconfirmed count after the cycle.
TEST(RunReport, KeepsTheEnginesErrorAndTheResetCount) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  s.leave_an_unconfirmed_run();
  if (HasFatalFailure()) return;
  s.okx.clear_faults();

  auto blocked = s.runs.run_manual(s.handle, nullptr, false);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->view.outcome, "recovery_required");
  ASSERT_TRUE(blocked->failure.has_value());
  EXPECT_EQ(blocked->failure->kind(), kelvro_core::CoreError::Kind::PendingIntents);
  EXPECT_EQ(blocked->reset, std::nullopt);
  EXPECT_EQ(blocked->pending, 1u);

  auto reset = s.runs.run_manual(s.handle, nullptr, true);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_FALSE(reset->reset_failure.has_value());
  EXPECT_EQ(reset->reset, 1u);
  EXPECT_FALSE(reset->failure.has_value());
  EXPECT_EQ(reset->view.outcome, "executed");
  EXPECT_EQ(reset->view.artifact_hash, hash);
  EXPECT_EQ(reset->engine_detail, std::nullopt);
  EXPECT_EQ(reset->pending, 0u);
  EXPECT_EQ(s.runs.last()->trigger, "manual");
}

// An exception in the middle of placing orders (a broker out of memory)
// reaches neither the command nor the handle: the run is answered as an
// error, the handle stays usable, the next run is blocked by the pending run
// and the retry resets it and trades.
TEST(ManualCycle, AnExceptionWhilePlacingLeavesTheRunToTheRetry) {
  engine_fakes::EngineRig rig;
  const std::string hash = rig.serve({});
  auto engine = rig.try_open();
  ASSERT_TRUE(engine) << engine.error().display();
  CoreHandle handle(kelvro_shell::ShellRuntime(std::move(*engine)));
  RunService runs;
  RecordingNotifier notifier;
  auto armed = std::make_shared<bool>(true);
  rig.broker->after_order = [armed](const std::string&, std::size_t) {
    if (*armed) {
      *armed = false;
      throw std::bad_alloc();
    }
  };

  auto failed = kelvro_shell::manual_run(runs, handle, &notifier, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ShellError::Kind::Core);
  EXPECT_FALSE(handle.poisoned());
  EXPECT_EQ(runs.last()->outcome, "error");

  auto blocked = kelvro_shell::manual_run(runs, handle, &notifier, false);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->outcome, "recovery_required");
  EXPECT_EQ(rig.broker->count("place_orders"), 1u);

  auto retried = kelvro_shell::manual_run(runs, handle, &notifier, true);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
  EXPECT_EQ(rig.broker->count("place_orders"), 2u);
  EXPECT_EQ(rig.abort_reasons(), std::vector<std::string>{std::string(kelvro_core::kResetReason)});
}

TEST(ManualCycle, AFailingResetRunsNothingAndRecordsNothing) {
  SimulatedSetup s;
  s.publish();
  s.leave_an_unconfirmed_run();
  if (HasFatalFailure()) return;
  s.okx.clear_faults();
  {
    SideConnection journal(s.journal_file());
    journal.exec(
        "CREATE TRIGGER fail_abort BEFORE INSERT ON intent_abort BEGIN "
        "SELECT RAISE(ABORT, 'injected'); END");
  }
  const std::size_t fetches = s.signal->request_count(kLatestPath);
  const std::size_t orders = s.okx.orders().size();

  auto answer = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ShellError::core("저장소: SQLite 오류: injected"));
  EXPECT_EQ(s.signal->request_count(kLatestPath), fetches) << "no cycle ran";
  EXPECT_EQ(s.okx.orders().size(), orders);
  EXPECT_FALSE(s.runs.last().has_value());
  EXPECT_TRUE(s.notifier.shown().empty());
  s.with_engine([](kelvro_core::KelvroCore& engine) { EXPECT_EQ(engine.pending().size(), 1u); });
}

TEST(ManualCycle, AFailingNotifierLeavesTheAnswerAndLogsAWarning) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  s.notifier.fail_with(ShellError::notification("권한 없음"));
  kelvro_testing::CapturingSink log;

  auto answer = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
  EXPECT_EQ(s.runs.last()->outcome, "executed");
  bool warned = false;
  for (const kelvro_base::log::Record& r : log.records()) {
    if (r.target != "kelvro_shell::commands") continue;
    EXPECT_EQ(r.level, kelvro_base::log::Level::Warn);
    EXPECT_EQ(r.message, "알림 발송 실패: 알림 전송 실패: 권한 없음");
    warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(ManualCycle, WithoutANotifierTheRunIsStillAnsweredAndRecorded) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  auto answer = kelvro_shell::manual_run(s.runs, s.handle, nullptr, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
  EXPECT_EQ(s.runs.last()->outcome, "executed");
}

// A notifier that looks at the handle while it is asked to show something.
class HandleProbingNotifier final : public kelvro_shell::Notifier {
 public:
  explicit HandleProbingNotifier(CoreHandle& handle, const RunService& runs)
      : handle_(handle), runs_(runs) {}
  kelvro_base::Status<ShellError> try_notify(NoticeKind, std::string_view) override {
    auto tried = handle_.try_lock();
    engine_free = tried && tried->has_value();
    recorded_before = runs_.last().has_value();
    return {};
  }
  std::optional<bool> engine_free;
  bool recorded_before = false;

 private:
  CoreHandle& handle_;
  const RunService& runs_;
};

// A notification can take its time (the desktop may be slow to answer); the
// engine must not wait for it, and the page sees the run before it.
TEST(ManualCycle, RecordsAndNotifiesWithTheEngineReleased) {
  SimulatedSetup s;
  s.publish();
  HandleProbingNotifier probe(s.handle, s.runs);
  auto answer = kelvro_shell::manual_run(s.runs, s.handle, &probe, false);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(probe.engine_free.has_value()) << "the executed run notifies";
  EXPECT_TRUE(*probe.engine_free);
  EXPECT_TRUE(probe.recorded_before);
}

// ---- refusals of every command ----

TEST(Runs, UnconfiguredAndPoisonedHandles) {
  struct Command {
    const char* name;
    std::function<std::optional<ShellError>(CoreHandle&, RunService&, RecordingNotifier&)> call;
  };
  const std::vector<Command> commands = {
      {"manual run",
       [](CoreHandle& h, RunService& runs, RecordingNotifier& n) -> std::optional<ShellError> {
         auto r = kelvro_shell::manual_run(runs, h, &n, false);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"retry",
       [](CoreHandle& h, RunService& runs, RecordingNotifier& n) -> std::optional<ShellError> {
         auto r = kelvro_shell::manual_run(runs, h, &n, true);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"portfolio",
       [](CoreHandle& h, RunService&, RecordingNotifier&) -> std::optional<ShellError> {
         auto r = kelvro_shell::get_portfolio(h);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"positions",
       [](CoreHandle& h, RunService&, RecordingNotifier&) -> std::optional<ShellError> {
         auto r = kelvro_shell::get_positions(h);
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    CoreHandle handle;
    RunService runs;
    RecordingNotifier notifier;
    auto unconfigured = command.call(handle, runs, notifier);
    ASSERT_TRUE(unconfigured.has_value());
    EXPECT_EQ(unconfigured->kind(), ShellError::Kind::Unconfigured);
    EXPECT_EQ(unconfigured->display(), kUnconfigured);

    poison(handle);
    if (HasFatalFailure()) return;
    auto poisoned = command.call(handle, runs, notifier);
    ASSERT_TRUE(poisoned.has_value());
    EXPECT_EQ(*poisoned, ShellError::lock_poisoned());
    EXPECT_EQ(poisoned->display(), "코어 잠금 실패(상태 경합)");

    EXPECT_FALSE(runs.last().has_value());
    EXPECT_TRUE(notifier.shown().empty());
  }

  // The state query answers an empty handle and refuses a poisoned one.
  CoreHandle handle;
  Scheduler scheduler{true, "100"};
  RunService runs;
  runs.last_run().record("auto", "idle", std::nullopt);
  auto state = kelvro_shell::get_app_state(handle, scheduler, runs.last_run(), true);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (AppStateDto{false, "unconfigured", 0, std::nullopt, true, "100",
                                 kelvro_shell::cycle_dto(*runs.last()), true, "global", false,
                                 std::nullopt}));
  poison(handle);
  auto refused = kelvro_shell::get_app_state(handle, scheduler, runs.last_run(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ShellError::lock_poisoned());
}

}  // namespace
