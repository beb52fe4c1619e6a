// Manual runs and the read-only views over a real engine that trades at the
// simulated exchange and fetches from the simulated signal service: what a
// run answers, records and notifies for each way it can end, the retry after
// an unconfirmed run, and the state query that must never wait for a running
// cycle.
#include "app/shell/src/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "app/core/tests/support/engine_fakes.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/scheduler.hpp"
#include "app/shell/src/views.hpp"
#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/recording_notifier.hpp"
#include "testing/src/temp_dir.hpp"

// Readable failures: the records print as the page would receive them.
namespace kelvro_shell {
// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the namespace
// of the types they print. Without them a failed comparison would not show the fields in a
// readable form.
void PrintTo(const RunOutcomeDto& dto, std::ostream* os) {
  *os << kelvro_base::dump_compact(to_json(dto));
}
void PrintTo(const AppStateDto& dto, std::ostream* os) {
  *os << kelvro_base::dump_compact(to_json(dto));
}
void PrintTo(const PositionDto& dto, std::ostream* os) {
  *os << kelvro_base::dump_compact(to_json(dto));
}
void PrintTo(const Notice& notice, std::ostream* os) {
  *os << "(" << notice_title(notice.kind) << ", \"" << notice.body << "\")";
}
}  // namespace kelvro_shell

namespace {

using engine_fakes::dec;
using engine_fakes::SideConnection;
using engine_fakes::test_account;
using kelvro_shell::AlarmDto;
using kelvro_shell::AppStateDto;
using kelvro_shell::CoreHandle;
using kelvro_shell::Notice;
using kelvro_shell::NoticeKind;
using kelvro_shell::PositionDto;
using kelvro_shell::RunOutcomeDto;
using kelvro_shell::Scheduler;
using kelvro_shell::ShellError;
using kelvro_testing::RecordingNotifier;

// The engine's source and publish() must use the same strategy name, or a run would not find what
// a test has published.
const std::string kStrategy = "value_tilt_k10";
// The expected texts are written out instead of taken from the shell, so a change in what the user
// reads makes these tests fail.
const std::string kExecuted = "리밸런싱 주문이 체결 확인까지 완료되었습니다.";
const std::string kRecovery =
    "이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 "
    "「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 "
    "삽니다).";
const std::string kUnconfigured =
    "설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다";
const std::string kDuplicate = "중복 심볼 AAPL (A5)";
// Only the start of this message is compared. The rest is free to vary, and the tests reuse the
// full text they received when they check the notice and the record.
const std::string kOrderUnknownPrefix = "브로커: 주문 접수 여부 불확실(거래소 확인 필요): ";
const std::string kOrderPath = "/api/v5/trade/order";
const std::string kLatestPath = "/v1/artifact/latest";

// Both simulators and an engine over them, held by a core handle as the
// application holds it. The exchange has USDT and two stock tokens; the
// service publishes nothing until a test does.
class SimulatedSetup {
 public:
  // The order counts: the exchange gets its balance and tokens before it starts, both simulators
  // run before their URLs are read, and the engine is opened last over the finished broker and
  // source. Failures are thrown because GoogleTest's fatal assertions return from the enclosing
  // function with a void expression, which a constructor does not allow.
  SimulatedSetup() {
    kelvro_signal_sim::SimOptions opts;
    opts.populate = false;
    auto started = kelvro_signal_sim::SignalSim::start(opts);
    if (!started) throw std::runtime_error("signal simulator: " + started.error());
    signal = std::move(*started);
    okx.set_balance("USDT", dec("10000"));
    okx.add_stock_token({"AAPL", dec("100"), dec("100")});
    okx.add_stock_token({"MSFT", dec("200"), dec("200")});
    if (!okx.start()) throw std::runtime_error("exchange simulator did not start");

    auto transport = kelvro_brokers::NetTransport::with_base_url(okx.url());
    if (!transport) throw std::runtime_error("exchange transport");
    auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
        std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)),
        okx.api_credentials(), kelvro_brokers::OkxTimings::zero());
    auto source = std::make_unique<kelvro_core::HttpSource>(
        signal->url(), kelvro_base::SecretString(signal->token()), kStrategy,
        std::make_shared<kelvro_base::CurlHttpClient>());
    // The engine takes ownership of the broker and the source. From here on a test influences them
    // only from the far side, through the simulators' faults and published artifacts.
    auto core = kelvro_core::KelvroCore::open_for_account(
        base_path(), std::move(broker), std::move(source), signal->public_key(), test_account());
    if (!core) throw std::runtime_error("engine: " + core.error().display());
    // The guard lives until the constructor ends, so the handle is free again when the test body
    // starts.
    auto guard = handle.lock();
    if (!guard) throw std::runtime_error("handle");
    guard->replace(kelvro_shell::ShellRuntime(std::move(*core)));
  }

  // Publishes an artifact effective today (the run takes the current time)
  // and returns its hash.
  std::string publish() {
    // The date comes from the same system clock the tests pass to run_cycle, so the artifact is
    // not dated ahead of the run. It is effective today, its data is dated one day earlier, and
    // the two weights of 0.5 add up to 1.
    const auto today = kelvro_base::CalendarDate::of(std::chrono::system_clock::now());
    kelvro_signal_sim::ArtifactSpec spec;
    spec.holdings = {{"AAPL", "0.5"}, {"MSFT", "0.5"}};
    spec.effective_from = today.to_string();
    spec.as_of = today.plus_days(-1).to_string();
    return signal->publish(kStrategy, spec).hash;
  }

  // Works on the engine directly, as a scheduled cycle would, leaving no
  // record and no notification behind.
  void with_engine(const std::function<void(kelvro_core::KelvroCore&)>& use) {
    // The guard is held for the whole callback, so the callback must work on the engine it is
    // given and not go through the handle again. A failed ASSERT here leaves only this function.
    // Callers that cannot go on without its result check HasFatalFailure afterwards.
    auto guard = handle.lock();
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_NE(guard->core(), nullptr);
    use(*guard->core());
  }

  // A cycle whose orders the exchange answers with a server error: their
  // fate is unknown, so the run stays unconfirmed.
  void leave_an_unconfirmed_run() {
    // Call publish() first: with nothing published there is no order to fail, and the run would
    // end idle. The fault is still scripted on return, so a test that wants later orders to
    // succeed has to call okx.clear_faults() itself.
    okx.script_fault({"POST", kOrderPath, 100, kelvro_okx_sim::Fault::status_code(500)});
    with_engine([](kelvro_core::KelvroCore& engine) {
      auto report = engine.run_cycle(std::chrono::system_clock::now());
      ASSERT_FALSE(report);
      // Exactly one pending run is what later blocks a plain manual run and what a retry has to
      // reset.
      ASSERT_EQ(engine.pending().size(), 1u);
    });
  }

  std::filesystem::path base_path() const { return dir.path() / "kelvro.db"; }
  // The journal's path is derived from the base path and the account. A side connection has to
  // open this path to see the rows the engine writes.
  std::filesystem::path journal_file() const {
    return kelvro_core::Store::account_file_path(base_path(), test_account());
  }

  // Members are destroyed in reverse order, so this order matters: the handle, and the engine in
  // it, goes before the temporary directory with its database and before the simulators it talks
  // to.
  std::unique_ptr<kelvro_signal_sim::SignalSim> signal;
  kelvro_okx_sim::OkxSim okx;
  kelvro_testing::TempDir dir{"kelvro-runs", kelvro_testing::TempDir::Medium::Memory};
  CoreHandle handle;
  // Automatic rebalancing off and no budget cap. poll_while_busy expects exactly these values in
  // every answer, so a change here has to be made there too.
  Scheduler scheduler{false, std::nullopt};
  RecordingNotifier notifier;
};

// A holder that throws while it has the handle leaves it poisoned.
void poison(CoreHandle& handle) {
  // The guard is declared inside the try block, so unwinding destroys it before the handler runs,
  // and that is what marks the handle. The exception must be caught on this thread, because one
  // that leaves a thread's function ends the process. The handle itself is checked only after the
  // join.
  std::thread thrower([&] {
    try {
      auto guard = handle.lock();
      ASSERT_TRUE(guard);
      throw std::runtime_error("bug while holding the engine");
    } catch (const std::runtime_error&) {
    }
  });
  thrower.join();
  ASSERT_TRUE(handle.poisoned());
}

// ---- what a manual run answers, records and notifies ----

TEST(ManualCycle, EachWayARunEnds) {
  // One row is one way to end: how to get there, then what must appear in the answer, the
  // scheduler's record and the notifier. An empty optional is an expectation too, for example that
  // no hash is given when nothing was executed.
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
         // The fault breaks only what the service hands out, not what was published. Once it is
         // cleared the same artifact is served again, so the hash taken above is still the one the
         // answer must carry.
         s.signal->set_fault(kLatestPath, kelvro_signal_sim::Fault::with_rule(
                                              kelvro_signal_sim::RuleBreak::DuplicateSymbol));
         s.with_engine([](kelvro_core::KelvroCore& engine) {
           // The cycle returns successfully although the artifact is invalid; the problem shows
           // only in the alarm. The manual run then executes and answers with both its own detail
           // and this alarm, but shows one notice, the alarm's, and none for the finished
           // rebalance.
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
         // The first run executes the artifact directly on the engine. The manual run then meets
         // the same artifact again and must recognise it, answering with its hash but without a
         // detail or a notice.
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
         // An artifact is published first so that the failing service is the only reason the run
         // cannot trade. Status 503 becomes the detail "HTTP 503", and the answer has no hash
         // because no artifact was received.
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
         // The order fault can stay in place here, since the blocked run is expected to stop
         // before it places anything. The answer carries no hash although an artifact is
         // published.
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
    // Each row gets its own simulators, engine and journal, because a pending run, an executed
    // artifact or a waiting alarm would change how the next row ends.
    SimulatedSetup s;
    const std::optional<std::string> hash = row.arrange(s);
    // A failed ASSERT inside arrange returns only from the innermost lambda. Without this check
    // the row would go on from a state that was never set up.
    if (HasFatalFailure()) return;

    auto answer = kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, false);
    // Every outcome in the table is a successful result, including the unavailable service and the
    // required recovery. Only an engine error becomes a ShellError, which the next test covers.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (RunOutcomeDto{row.outcome, hash, row.detail, row.alarm}));
    EXPECT_EQ(s.notifier.shown(), row.notices);
    auto last = s.scheduler.last();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->trigger, "manual");
    EXPECT_EQ(last->outcome, row.outcome);
    EXPECT_EQ(last->detail, row.detail);
    // The record and the notice have been checked, so what is left is that no alarm stays in the
    // engine, where the next state query would report it a second time.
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
  // The fault is set before the only run, so this manual run is itself the one that loses track of
  // its order. The table above covers the run that comes after such a failure.
  s.okx.script_fault({"POST", kOrderPath, 100, kelvro_okx_sim::Fault::status_code(500)});

  auto answer = kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, false);
  ASSERT_FALSE(answer);
  const ShellError& error = answer.error();
  EXPECT_EQ(error.kind(), ShellError::Kind::Core);
  const std::string detail(error.detail());
  EXPECT_TRUE(detail.starts_with(kOrderUnknownPrefix)) << detail;
  // The core prefix belongs only to what the command displays. The notice and the record carry the
  // bare detail, so the three texts are related but not equal.
  EXPECT_EQ(error.display(), "코어 오류: " + detail);
  EXPECT_EQ(s.notifier.shown(), (std::vector<Notice>{{NoticeKind::Alarm, detail}}));
  auto last = s.scheduler.last();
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
  // The exchange works again from here, so what blocks the next run is the pending entry in the
  // journal and not the fault.
  s.okx.clear_faults();

  // Without the reset the run stays blocked, however often it is asked.
  auto blocked = kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, false);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->outcome, "recovery_required");
  // Counted after the blocked run, so any growth can come only from the retry. The count is
  // compared and not fixed, which keeps the test independent of how the failed attempts were
  // counted.
  const std::size_t orders_before = s.okx.orders().size();

  auto retried = kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, true);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
  EXPECT_GT(s.okx.orders().size(), orders_before);
  // The blocked run has already left its recovery alarm in the notifier, so only the latest notice
  // is compared.
  EXPECT_EQ(s.notifier.shown().back(), (Notice{NoticeKind::RebalanceDone, kExecuted}));
  EXPECT_EQ(s.scheduler.last()->outcome, "executed");
  s.with_engine([](kelvro_core::KelvroCore& engine) { EXPECT_TRUE(engine.pending().empty()); });
  // A second connection reads the journal from outside the engine. One unconfirmed run and one
  // reset must give exactly one abort row, with the reset's own reason.
  SideConnection journal(s.journal_file());
  EXPECT_EQ(journal.column("SELECT reason FROM intent_abort"),
            std::vector<std::string>{std::string(kelvro_core::kResetReason)});
}

// An exception in the middle of placing orders (a broker out of memory)
// reaches neither the command nor the handle: the run is answered as an
// error, the handle stays usable, the next run is blocked by the pending run
// and the retry resets it and trades.
TEST(ManualCycle, AnExceptionWhilePlacingLeavesTheRunToTheRetry) {
  // The rig's fake broker replaces the simulated exchange here, because an exception thrown in the
  // middle of order placement cannot be caused from the far side of an HTTP connection.
  engine_fakes::EngineRig rig;
  const std::string hash = rig.serve({});
  auto engine = rig.try_open();
  ASSERT_TRUE(engine) << engine.error().display();
  CoreHandle handle(kelvro_shell::ShellRuntime(std::move(*engine)));
  Scheduler scheduler{false, std::nullopt};
  RecordingNotifier notifier;
  // The hook and the test share this flag. It is cleared before the throw, so the hook fires once:
  // the first order of the first run fails, and the orders of the retry pass through the same hook
  // unharmed.
  auto armed = std::make_shared<bool>(true);
  rig.broker->after_order = [armed](const std::string&, std::size_t) {
    if (*armed) {
      *armed = false;
      throw std::bad_alloc();
    }
  };

  auto failed = kelvro_shell::manual_cycle(handle, &notifier, scheduler, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ShellError::Kind::Core);
  // The exception must have been caught before it unwound through the guard, since a guard
  // destroyed by an exception poisons the handle, as poison() shows. A poisoned handle would
  // refuse the retry as well.
  EXPECT_FALSE(handle.poisoned());
  EXPECT_EQ(scheduler.last()->outcome, "error");

  auto blocked = kelvro_shell::manual_cycle(handle, &notifier, scheduler, false);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->outcome, "recovery_required");
  // The count stays at the one call of the failed run, so the blocked run never reached the
  // broker. After the retry below it is 2.
  EXPECT_EQ(rig.broker->count("place_orders"), 1u);

  auto retried = kelvro_shell::manual_cycle(handle, &notifier, scheduler, true);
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
    // The side connection is closed at the end of this block, before the command uses the same
    // database. The trigger stays, because it is stored in the database file.
    SideConnection journal(s.journal_file());
    // RAISE(ABORT) makes the insert into intent_abort fail and undoes that statement. The reset
    // has to write its reason there, so this stops the reset and leaves the rest of the journal
    // working.
    journal.exec(
        "CREATE TRIGGER fail_abort BEFORE INSERT ON intent_abort BEGIN "
        "SELECT RAISE(ABORT, 'injected'); END");
  }
  // Both counts are taken after the arranged unconfirmed run, which fetched the artifact itself.
  // They must be unchanged afterwards, since a failed reset may not go on to a cycle.
  const std::size_t fetches = s.signal->request_count(kLatestPath);
  const std::size_t orders = s.okx.orders().size();

  auto answer = kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ShellError::core("저장소: SQLite 오류: injected"));
  EXPECT_EQ(s.signal->request_count(kLatestPath), fetches) << "no cycle ran";
  EXPECT_EQ(s.okx.orders().size(), orders);
  EXPECT_FALSE(s.scheduler.last().has_value());
  EXPECT_TRUE(s.notifier.shown().empty());
  // The run is still pending after the failed reset, so the block on new orders holds and the user
  // can ask for the retry again.
  s.with_engine([](kelvro_core::KelvroCore& engine) { EXPECT_EQ(engine.pending().size(), 1u); });
}

TEST(ManualCycle, AFailingNotifierLeavesTheAnswerAndLogsAWarning) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  s.notifier.fail_with(ShellError::notification("권한 없음"));
  // The sink is created after the setup, so it starts with the run's own messages. Other targets
  // may log as well and are skipped in the loop; the flag makes sure that the expected warning was
  // really there.
  kelvro_testing::CapturingSink log;

  auto answer = kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
  EXPECT_EQ(s.scheduler.last()->outcome, "executed");
  bool warned = false;
  for (const kelvro_base::log::Record& r : log.records()) {
    if (r.target != "kelvro_shell::commands") continue;
    EXPECT_EQ(r.level, kelvro_base::log::Level::Warn);
    // The text is built in layers: the command's own prefix, then the display form of the
    // notification error with its prefix, then the detail given to fail_with.
    EXPECT_EQ(r.message, "알림 발송 실패: 알림 전송 실패: 권한 없음");
    warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(ManualCycle, WithoutANotifierTheRunIsStillAnsweredAndRecorded) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  // A null notifier is a valid argument and drops only the notice; the run, its answer and its
  // record stay the same.
  auto answer = kelvro_shell::manual_cycle(s.handle, nullptr, s.scheduler, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
  EXPECT_EQ(s.scheduler.last()->outcome, "executed");
}

// A notifier that looks at the handle while it is asked to show something.
class HandleProbingNotifier final : public kelvro_shell::Notifier {
 public:
  explicit HandleProbingNotifier(CoreHandle& handle, const Scheduler& scheduler)
      : handle_(handle), scheduler_(scheduler) {}
  kelvro_base::Status<ShellError> try_notify(NoticeKind, std::string_view) override {
    // try_lock and not lock, because the notifier is called from within manual_cycle: if the
    // engine were still held, waiting here could hang the test instead of failing it. Any guard
    // obtained is released when this function returns.
    auto tried = handle_.try_lock();
    engine_free = tried && tried->has_value();
    recorded_before = scheduler_.last().has_value();
    return {};
  }
  // Empty until the notifier is asked. This tells a run that never notified from one that notified
  // while it still held the engine, which would store false.
  std::optional<bool> engine_free;
  bool recorded_before = false;

 private:
  // References to the setup's handle and scheduler, so the setup has to be declared before the
  // probe and outlive it.
  CoreHandle& handle_;
  const Scheduler& scheduler_;
};

// A notification can take its time (the desktop may be slow to answer); the
// engine must not wait for it, and the page sees the run before it.
TEST(ManualCycle, RecordsAndNotifiesWithTheEngineReleased) {
  SimulatedSetup s;
  s.publish();
  HandleProbingNotifier probe(s.handle, s.scheduler);
  auto answer = kelvro_shell::manual_cycle(s.handle, &probe, s.scheduler, false);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(probe.engine_free.has_value()) << "the executed run notifies";
  EXPECT_TRUE(*probe.engine_free);
  EXPECT_TRUE(probe.recorded_before);
}

// ---- refusals of every command ----

TEST(Runs, UnconfiguredAndPoisonedHandles) {
  // Each command is wrapped to return only its error, since the results have different types. An
  // empty optional means that the command wrongly succeeded.
  struct Command {
    const char* name;
    std::function<std::optional<ShellError>(CoreHandle&, Scheduler&, RecordingNotifier&)> call;
  };
  const std::vector<Command> commands = {
      {"manual run",
       [](CoreHandle& h, Scheduler& sched, RecordingNotifier& n) -> std::optional<ShellError> {
         auto r = kelvro_shell::manual_cycle(h, &n, sched, false);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"retry",
       [](CoreHandle& h, Scheduler& sched, RecordingNotifier& n) -> std::optional<ShellError> {
         auto r = kelvro_shell::manual_cycle(h, &n, sched, true);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"portfolio",
       [](CoreHandle& h, Scheduler&, RecordingNotifier&) -> std::optional<ShellError> {
         auto r = kelvro_shell::get_portfolio(h);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"positions",
       [](CoreHandle& h, Scheduler&, RecordingNotifier&) -> std::optional<ShellError> {
         auto r = kelvro_shell::get_positions(h);
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    // A default handle has no engine. The same handle is poisoned further down while still empty,
    // so the second half also shows that the lock error takes precedence over the missing
    // configuration.
    CoreHandle handle;
    Scheduler scheduler{true, "100"};
    RecordingNotifier notifier;
    auto unconfigured = command.call(handle, scheduler, notifier);
    ASSERT_TRUE(unconfigured.has_value());
    EXPECT_EQ(unconfigured->kind(), ShellError::Kind::Unconfigured);
    EXPECT_EQ(unconfigured->display(), kUnconfigured);

    poison(handle);
    if (HasFatalFailure()) return;
    auto poisoned = command.call(handle, scheduler, notifier);
    ASSERT_TRUE(poisoned.has_value());
    EXPECT_EQ(*poisoned, ShellError::lock_poisoned());
    EXPECT_EQ(poisoned->display(), "코어 잠금 실패(상태 경합)");

    // Checked after both refusals: a command that never got an engine has not run, so it must
    // leave no last cycle and no notice.
    EXPECT_FALSE(scheduler.last().has_value());
    EXPECT_TRUE(notifier.shown().empty());
  }

  // The state query answers an empty handle and refuses a poisoned one.
  CoreHandle handle;
  Scheduler scheduler{true, "100"};
  // A recorded cycle gives the query something to report, showing that the scheduler's half of the
  // answer is filled in even when there is no engine.
  scheduler.record("auto", "idle", std::nullopt);
  auto state = kelvro_shell::get_app_state(handle, scheduler, true);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (AppStateDto{false, "unconfigured", 0, std::nullopt, true, "100",
                                 kelvro_shell::cycle_dto(*scheduler.last()), true}));
  poison(handle);
  auto refused = kelvro_shell::get_app_state(handle, scheduler, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ShellError::lock_poisoned());
}

// ---- the state query ----

TEST(GetAppState, ReportsTheEngineAndTheSchedulerAndTakesTheAlarmOnce) {
  SimulatedSetup s;
  s.scheduler.auto_rebalance = true;
  s.scheduler.set_budget_cap("150.00");
  s.publish();
  s.signal->set_fault(kLatestPath, kelvro_signal_sim::Fault::with_rule(
                                       kelvro_signal_sim::RuleBreak::DuplicateSymbol));
  // This cycle bypasses the scheduler, which is why the first answer below has the alarm but no
  // last cycle.
  s.with_engine([](kelvro_core::KelvroCore& engine) {
    ASSERT_TRUE(engine.run_cycle(std::chrono::system_clock::now()));
  });

  auto first = kelvro_shell::get_app_state(s.handle, s.scheduler, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (AppStateDto{true, "idle", 0, AlarmDto{"artifact_invalid", kDuplicate}, true,
                                 "150.00", std::nullopt, false}));
  auto second = kelvro_shell::get_app_state(s.handle, s.scheduler, true);
  // The signed-in flag is taken from the argument: false went in at the first query and true at
  // this one, with nothing else changed in between.
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->alarm, std::nullopt) << "the first query took it";
  EXPECT_TRUE(second->signed_in);

  // A manual run shows up as the last cycle; an unconfirmed run is counted.
  s.signal->clear_faults();
  s.okx.script_fault({"POST", kOrderPath, 100, kelvro_okx_sim::Fault::status_code(500)});
  ASSERT_FALSE(kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, false));
  auto third = kelvro_shell::get_app_state(s.handle, s.scheduler, true);
  ASSERT_TRUE(third) << third.error();
  // An unconfirmed run does not change the state: the engine is idle again, and only the pending
  // count of 1 tells the page to offer the reset.
  EXPECT_EQ(third->state, "idle");
  EXPECT_EQ(third->recovery_pending, 1u);
  ASSERT_TRUE(third->last_cycle.has_value());
  EXPECT_EQ(third->last_cycle, kelvro_shell::cycle_dto(*s.scheduler.last()));
  EXPECT_EQ(third->last_cycle->trigger, "manual");
  EXPECT_EQ(third->last_cycle->outcome, "error");
}

// Polls the state `calls_for` long while the handle is busy; every answer
// must be "running" and come at once. Returns the slowest call.
std::chrono::microseconds poll_while_busy(SimulatedSetup& s, std::chrono::milliseconds calls_for,
                                          int& calls) {
  using clock = std::chrono::steady_clock;
  std::chrono::microseconds slowest{0};
  const auto until = clock::now() + calls_for;
  // Only the query is timed, not the pause after it. The pause of 2 ms keeps the loop from
  // spinning, so 1500 ms of polling makes at most about 750 calls.
  while (clock::now() < until) {
    const auto before = clock::now();
    auto state = kelvro_shell::get_app_state(s.handle, s.scheduler, true);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - before);
    slowest = std::max(slowest, took);
    ++calls;
    EXPECT_TRUE(state) << state.error();
    // The comparison below dereferences the result, so an error has to end the loop; EXPECT alone
    // would carry on.
    if (!state) break;
    // With the engine busy the pending count is 0 and the alarm is empty, while the scheduler's
    // settings are still reported. The empty last cycle means that callers must poll before any
    // run has been recorded on this setup.
    EXPECT_EQ(*state, (AppStateDto{true, "running", 0, std::nullopt, false, std::nullopt,
                                   std::nullopt, true}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return slowest;
}

// Far above what a query that does not wait takes, far below the 2 s the
// holders keep the engine: a query that waited would blow it at once.
constexpr auto kAtOnce = std::chrono::milliseconds(50);

TEST(GetAppState, AnswersRunningAtOnceWhileAnotherThreadHoldsTheEngine) {
  SimulatedSetup s;
  // The promise is fulfilled only once the holder has the guard. Without this wait the first
  // queries could come before the lock and correctly answer "idle", which poll_while_busy would
  // count as a failure.
  std::promise<void> held;
  std::thread holder([&] {
    auto guard = s.handle.lock();
    held.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  held.get_future().wait();
  int calls = 0;
  // Polling for 1500 ms of the 2 s hold leaves about 500 ms, so even the last query still finds
  // the engine busy. A query that waited could take close to the full 2 s, against a limit of 50
  // ms.
  const auto slowest = poll_while_busy(s, std::chrono::milliseconds(1500), calls);
  holder.join();
  std::cout << "state queries while the engine was held: " << calls << ", slowest took "
            << slowest.count() << " us\n";
  // Guards against an empty pass: a loop that made hardly any calls would say nothing about the
  // slowest one.
  EXPECT_GT(calls, 10);
  EXPECT_LT(slowest, kAtOnce);

  auto after = kelvro_shell::get_app_state(s.handle, s.scheduler, true);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->state, "idle");
}

TEST(GetAppState, AnswersRunningAtOnceDuringAManualRun) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  // The service keeps the run waiting for its artifact.
  s.signal->set_fault(kLatestPath,
                      kelvro_signal_sim::Fault::with_delay(std::chrono::milliseconds(2000)));
  // The flag is atomic because this thread reads it while the run is going. The answer is a plain
  // object and is read only after the join.
  std::atomic<bool> done{false};
  std::optional<kelvro_base::Result<RunOutcomeDto, ShellError>> answer;
  std::thread run([&] {
    answer = kelvro_shell::manual_cycle(s.handle, &s.notifier, s.scheduler, false);
    done = true;
  });
  // Until the run has the engine the query may still see it idle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool running = false;
  while (!running && !done && std::chrono::steady_clock::now() < deadline) {
    auto state = kelvro_shell::get_app_state(s.handle, s.scheduler, true);
    running = state && state->state == "running";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!running) {
    // The thread must be joined before FAIL returns from the test, because destroying a joinable
    // std::thread terminates the process.
    run.join();
    FAIL() << "never saw the run in progress";
  }
  int calls = 0;
  // Polling takes 1000 ms of the 2000 ms delay, and the rest allows for the time spent detecting
  // the run. The check of the flag below confirms that the run was still going when polling ended.
  const auto slowest = poll_while_busy(s, std::chrono::milliseconds(1000), calls);
  EXPECT_FALSE(done) << "the run ended while it was expected to be in progress";
  run.join();
  std::cout << "state queries during the manual run: " << calls << ", slowest took "
            << slowest.count() << " us\n";
  EXPECT_LT(slowest, kAtOnce);
  ASSERT_TRUE(answer.has_value());
  // There are two layers here: the optional says that the thread stored an answer, the result
  // inside it says whether the run succeeded. Hence the double dereference below.
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(**answer, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
}

// ---- portfolio and positions ----

TEST(Portfolio, HoldingsAsTheExchangeReportsThem) {
  SimulatedSetup s;
  // The exchange's own answer, its numbers written with the scales they
  // have there; no value is given for one holding, and none is made up.
  s.okx.script_fault(
      {"GET", "/api/v5/account/balance", 100,
       kelvro_okx_sim::Fault::raw(
           200, R"({"code":"0","msg":"","data":[{"totalEq":"1270.5000","details":[)"
                R"({"ccy":"USDT","availBal":"1000.50","frozenBal":"0","eqUsd":"1000.50"},)"
                R"({"ccy":"XAAPL","availBal":"2.50000000","frozenBal":"0","eqUsd":""},)"
                R"({"ccy":"XMSFT","availBal":"1.10","frozenBal":"0.00","eqUsd":"220.000"}]}]})")});

  // The exchange's names XAAPL and XMSFT become AAPL and MSFT, the empty eqUsd becomes no value,
  // and the cash moves from first place to last. The numbers keep their digits, so "2.50000000" is
  // not shortened to "2.5".
  const std::vector<PositionDto> expected = {
      {"AAPL", "2.50000000", std::nullopt, "stock"},
      {"MSFT", "1.10", "220.000", "stock"},
      {"현금(USDT)", "1000.50", "1000.50", "cash"},
  };
  auto portfolio = kelvro_shell::get_portfolio(s.handle);
  ASSERT_TRUE(portfolio) << portfolio.error();
  EXPECT_EQ(portfolio->positions, expected);
  EXPECT_EQ(portfolio->currency, "USD");
  // The cash symbol's ")" before a quote would end a plain raw string.
  const std::string json =
      R"j({"positions":[{"symbol":"AAPL","quantity":"2.50000000","value":null,"kind":"stock"},)j"
      R"j({"symbol":"MSFT","quantity":"1.10","value":"220.000","kind":"stock"},)j"
      R"j({"symbol":"현금(USDT)","quantity":"1000.50","value":"1000.50","kind":"cash"}],)j"
      R"j("total_equity":"1270.5000","currency":"USD"})j";
  // The total is the exchange's own figure and not a sum of the listed values: 1000.50 and 220.000
  // give only 1220.50, while the total is 1270.5000 because it covers the holding without a value
  // as well.
  EXPECT_EQ(kelvro_base::dump_compact(kelvro_shell::to_json(*portfolio)), json);

  auto positions = kelvro_shell::get_positions(s.handle);
  ASSERT_TRUE(positions) << positions.error();
  EXPECT_EQ(*positions, expected);
}

// Checks the conversion alone, without an engine. The decimals have to come out with the scale
// they went in with, and a missing value must stay different from a value of zero.
TEST(Portfolio, PositionDtoKeepsTheDecimalsAsHeld) {
  struct Row {
    const char* name;
    kelvro_brokers::Position position;
    PositionDto expected;
  };
  const std::vector<Row> rows = {
      {"stock with value",
       {"AAPL", dec("0.50000000"), dec("50.00"), false, false},
       {"AAPL", "0.50000000", "50.00", "stock"}},
      {"stock without value",
       {"MSFT", dec("3"), std::nullopt, false, false},
       {"MSFT", "3", std::nullopt, "stock"}},
      {"cash",
       {"현금(USDC+USDT)", dec("10.000"), dec("10.000"), true, false},
       {"현금(USDC+USDT)", "10.000", "10.000", "cash"}},
      {"zero kept with its scale",
       {"NVDA", dec("0.00"), dec("0"), false, false},
       {"NVDA", "0.00", "0", "stock"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_shell::position_dto(row.position), row.expected);
  }
}

TEST(Portfolio, AnExchangeFailureIsACoreError) {
  SimulatedSetup s;
  for (const char* which : {"portfolio", "positions"}) {
    SCOPED_TRACE(which);
    s.okx.script_fault(
        {"GET", "/api/v5/account/balance", 100, kelvro_okx_sim::Fault::status_code(500)});
    std::optional<ShellError> error;
    if (std::string(which) == "portfolio") {
      auto r = kelvro_shell::get_portfolio(s.handle);
      if (!r) error = r.error();
    } else {
      auto r = kelvro_shell::get_positions(s.handle);
      if (!r) error = r.error();
    }
    // Cleared before the assertions, so each of the two queries meets only the fault scripted for
    // it. Both must report a broker failure, since both read the same balance endpoint.
    s.okx.clear_faults();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ShellError::Kind::Core);
    EXPECT_TRUE(std::string(error->detail()).starts_with("브로커: ")) << error->display();
  }
}

}  // namespace
