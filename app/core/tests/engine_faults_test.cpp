// Journal faults in the middle of a cycle, and two engines on one journal.
#include <gtest/gtest.h>

#include <functional>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"

namespace {

using namespace engine_fakes;
using kelvro_core::CoreError;
using kelvro_core::CoreState;
using kelvro_core::PollOutcome;

// Breaks the journal itself, with SQL triggers or unreadable rows, and checks that a cycle hitting
// the damage reports it, returns to Idle and does not trade again. Unlike a hook that throws once,
// the damage stays in the database, so the following cycle meets it too unless the test removes
// it. The later tests open engines and stores side by side or one after another on the same base
// path, to pin down who may hold a journal and what a newly opened engine takes over from it.
const auto kNow = at_noon("2026-05-04");

// Builds a trigger that makes matching inserts fail with the message "injected", which the
// engine's error text then carries. With NEW.event = 'INTENT' as the condition, RECONCILED rows
// still go in; an empty condition blocks every insert into the table. The trigger is stored in the
// database, so it also acts on the engine's own connection and lasts until it is dropped.
std::string raise_trigger(const std::string& name, const std::string& table,
                          const std::string& when) {
  return "CREATE TRIGGER " + name + " BEFORE INSERT ON " + table +
         (when.empty() ? "" : " WHEN " + when) + " BEGIN SELECT RAISE(ABORT, 'injected'); END";
}

// Whatever step of a cycle fails, the state machine is back in Idle and the
// next cycle runs (instead of being refused until the application restarts);
// a run whose intent is in the journal but not reconciled is pending in
// memory too.
TEST(EngineFaults, EveryErrorExitOfACycleReturnsToIdle) {
  struct Row {
    const char* name;
    std::function<void(EngineRig&)> plant;
    CoreError::Kind error;
    // Left empty when just the kind of error is to be checked.
    std::string text;
    bool pending;
    std::vector<std::string> events;  // of the served artifact's hash
    std::size_t place_calls;
    // The next cycle: an outcome, or an error other than Transition.
    std::optional<PollOutcome::Kind> next_outcome;
    // Dereferenced whenever next_outcome is empty, so a row has to set one of the two.
    std::optional<CoreError::Kind> next_error;
  };
  const std::vector<Row> rows = {
      {"unreadable executed date while verifying (Poll)",
       [](EngineRig& r) {
         // The RECONCILED row makes this other artifact's run a confirmed one, so the cycle is not
         // stopped by a pending run and gets as far as reading the date. The "bad" in the expected
         // text is the date of the INTENT row.
         r.exec(
             "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
             "committed_at) VALUES "
             "('" +
             other_hash('1') + "', 'bad', 'INTENT', '[]', 'x'), ('" + other_hash('1') +
             "', '', 'RECONCILED', '[]', 'x')");
       },
       CoreError::Kind::Store,
       "저장소: 저장소 레코드 손상: 날짜 형식 오류: bad",
       false,
       {},
       0,
       std::nullopt,
       CoreError::Kind::Store},
      {"unreadable stored anchor (Poll)",
       [](EngineRig& r) {
         // The stored anchor is parsed as a previous artifact hash, so the failure is reported as
         // Verify and not as Store, although the bad value sits in the journal.
         r.exec(
             "INSERT INTO strategy_chain_anchor (strategy_id, artifact_hash) VALUES ('balanced', "
             "'x')");
       },
       CoreError::Kind::Verify,
       "아티팩트 검증: prev_artifact_hash 형식 오류: x",
       false,
       {},
       0,
       std::nullopt,
       CoreError::Kind::Verify},
      {"unreadable targets of the last confirmed run (Poll)",
       [](EngineRig& r) {
         // The date is valid here and the targets are not. The RECONCILED row holds a readable
         // '[]', so the error shows that the targets are taken from the INTENT row.
         r.exec(
             "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
             "committed_at) VALUES "
             "('" +
             other_hash('1') + "', '2026-05-01', 'INTENT', 'not json', 'x'), ('" + other_hash('1') +
             "', '', 'RECONCILED', '[]', 'x')");
       },
       CoreError::Kind::Store,
       "",
       false,
       {},
       0,
       std::nullopt,
       CoreError::Kind::Store},
      {"intent commit fails (Execute)",
       [](EngineRig& r) { r.exec(raise_trigger("f", "intent_log", "NEW.event = 'INTENT'")); },
       CoreError::Kind::Store,
       "저장소: SQLite 오류: injected",
       false,
       {},
       0,
       std::nullopt,
       CoreError::Kind::Store},
      {"abort after all orders were rejected fails (Execute)",
       [](EngineRig& r) {
         // With all orders rejected the engine wants to record an abort, and the trigger refuses
         // it. The INTENT then stands with nothing to close it, so the run stays pending although
         // no order was accepted.
         r.exec(raise_trigger("f", "intent_abort", ""));
         r.broker->place_errors.push_back(
             BrokerError::of(BrokerError::Kind::AllRejected, "AAPL: x"));
       },
       CoreError::Kind::Store,
       "저장소: SQLite 오류: injected",
       true,
       {"INTENT"},
       1,
       std::nullopt,
       CoreError::Kind::PendingIntents},
      {"reconciliation row fails (Verify)",
       [](EngineRig& r) { r.exec(raise_trigger("f", "intent_log", "NEW.event = 'RECONCILED'")); },
       CoreError::Kind::Store,
       "저장소: SQLite 오류: injected",
       true,
       {"INTENT"},
       1,
       std::nullopt,
       CoreError::Kind::PendingIntents},
      {"anchor write fails (Verify)",
       [](EngineRig& r) { r.exec(raise_trigger("f", "strategy_chain_anchor", "")); },
       CoreError::Kind::Store,
       "저장소: SQLite 오류: injected",
       false,
       {"INTENT", "RECONCILED"},
       1,
       PollOutcome::Kind::AlreadyExecuted,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    const std::string hash = rig.serve({});
    auto& engine = rig.open();
    // Comes after open(), so the engine starts on an intact journal and meets the damage during
    // the cycle.
    row.plant(rig);

    auto r = engine.run_cycle(kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), row.error);
    if (!row.text.empty()) {
      EXPECT_EQ(r.error().display(), row.text);
    }
    EXPECT_EQ(engine.state(), CoreState::Idle);
    // The anchor row is the one to note: RECONCILED is written before the anchor, so the cycle
    // fails but its run is already confirmed and not pending.
    EXPECT_EQ(engine.pending(),
              row.pending ? std::vector<std::string>{hash} : std::vector<std::string>{});
    SideConnection c(rig.journal_file());
    EXPECT_EQ(
        c.column("SELECT event FROM intent_log WHERE artifact_hash = '" + hash + "' ORDER BY seq"),
        row.events);
    EXPECT_EQ(rig.broker->count("place_orders"), row.place_calls);

    // The damage is still in place. A blocked RECONCILED insert therefore defeats the recovery
    // pass as well, and the run stays pending; a blocked INTENT insert fails again in the same
    // way.
    auto next = engine.run_cycle(kNow + std::chrono::minutes(5));
    if (row.next_outcome) {
      ASSERT_TRUE(next.has_value()) << next.error().display();
      EXPECT_EQ(next->outcome.kind, *row.next_outcome);
    } else {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().kind(), *row.next_error) << next.error().display();
    }
    EXPECT_EQ(engine.state(), CoreState::Idle);
    // The same number as after the first cycle, including 0 for a failed intent commit: the intent
    // has to be in the journal before the broker is asked to place anything.
    EXPECT_EQ(rig.broker->count("place_orders"), row.place_calls) << "nothing traded twice";
  }
}

TEST(EngineFaults, AfterAFailedIntentCommitTheArtifactExecutesOnceTheJournalWorks) {
  EngineRig rig;
  rig.serve({});
  auto& engine = rig.open();
  rig.exec(raise_trigger("f", "intent_log", "NEW.event = 'INTENT'"));
  ASSERT_FALSE(engine.run_cycle(kNow).has_value());
  // Removes the cause. The failed commit left neither an INTENT row nor a pending run, so the next
  // cycle treats the artifact as new and places it once.
  rig.exec("DROP TRIGGER f");
  auto r = engine.run_cycle(kNow + std::chrono::minutes(5));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  EXPECT_EQ(rig.broker->count("place_orders"), 1u);
}

// ---- one engine per journal ----

TEST(EngineLock, ASecondEngineOnTheSameJournalFailsAtOnce) {
  EngineRig rig;
  rig.serve({});
  auto& first = rig.open();

  // Tried while the first engine is still open; it has to come back with an error at once and not
  // wait for the journal.
  auto second = rig.try_open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), CoreError::Kind::Store);
  EXPECT_EQ(second.error().as<kelvro_core::StoreError>()->kind,
            kelvro_core::StoreError::Kind::EngineBusy);
  // rfind with position 0 tests for a prefix; whatever follows the colon is not checked.
  EXPECT_EQ(second.error().display().rfind("저장소: 다른 실행 엔진이 이미 이 실행 기록을 사용 "
                                           "중입니다 — 동시 실행 거부 (데이터 보존): ",
                                           0),
            0u)
      << second.error().display();

  // A short-lived store that only binds or reads is not an engine.
  auto reader = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_TRUE(reader->pending_intents().has_value());

  // The first engine is undisturbed.
  auto r = first.run_cycle(kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);

  // Once it is gone, the journal is free again.
  rig.close();
  auto third = rig.try_open();
  ASSERT_TRUE(third.has_value()) << third.error().display();
  // This engine has no memory of the first one, so AlreadyExecuted can come from the journal
  // alone.
  auto again = third->run_cycle(kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
}

TEST(EngineLock, EnginesOfDifferentAccountsDoNotBlockEachOther) {
  EngineRig rig;
  rig.open();
  kelvro_core::AccountMasked other{"acct-2", "okx", "OKX ****9999", "okx-api-key"};
  // Uses the rig's base path while the rig's own engine is still open, so the account is what
  // keeps the two apart.
  auto e = kelvro_core::KelvroCore::open_for_account(
      rig.base_path(), std::make_unique<ScriptedBroker>(rig.broker),
      std::make_unique<ScriptedSource>(rig.source), verification_key(), other);
  ASSERT_TRUE(e.has_value()) << e.error().display();
}

TEST(EngineOpen, AJournalOfAnotherAccountIsRefused) {
  EngineRig rig;
  rig.open();
  // Opening and closing leaves a journal with its tables on disk, which the INSERT below needs;
  // the added row then names an account other than the one the engine is opened for.
  rig.close();
  rig.exec(
      "INSERT INTO account_masked (account_id, broker, masked_label, keyring_ref) VALUES "
      "('intruder', 'okx', 'x', 'y')");
  auto e = rig.try_open();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().as<kelvro_core::StoreError>()->kind,
            kelvro_core::StoreError::Kind::AccountUnresolved);
}

TEST(EngineOpen, PendingRunsAreLoadedOldestFirst) {
  EngineRig rig;
  {
    // The inner scope closes this store before the engine opens, so the runs can reach the engine
    // through the journal alone.
    auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
    ASSERT_TRUE(store.has_value());
    auto day = kelvro_base::CalendarDate::from_ymd(2026, 5, 3);
    ASSERT_TRUE(store->commit_intent(other_hash('2'), day, {}, kNow).has_value());
    // Same day and same commit time as the run above, and a hash that sorts before it. Sorting by
    // hash would give '1', '2'; the expected '2', '1' is the order of insertion.
    ASSERT_TRUE(store->commit_intent(other_hash('1'), day, {}, kNow).has_value());
  }
  auto& engine = rig.open();
  EXPECT_EQ(engine.pending(), (std::vector<std::string>{other_hash('2'), other_hash('1')}));
  EXPECT_EQ(engine.state(), CoreState::Idle);
  // Runs found pending at opening do not raise an alarm by themselves.
  EXPECT_FALSE(engine.alarm().has_value());
}

}  // namespace
