// Recovery of unconfirmed runs and the user's reset, over a real journal.
#include <gtest/gtest.h>

#include <functional>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace engine_fakes;
using kelvro_core::CoreError;
using kelvro_core::CoreState;
using kelvro_core::PollOutcome;

// Checks how a run that was journaled but never confirmed gets settled, either by the recovery
// pass at the start of run_cycle() or by abandon_pending(). Two tables first cover the pure
// functions the pass relies on: reconcile_fills() compares targets with fills, and
// positions_cover_targets() compares them with holdings. The engine tests then create pending
// runs, through a placement error of unknown outcome or by committing intents with a Store before
// the engine opens. What follows is judged by the pending list, the journal rows and the broker's
// call counts, since a run left pending must block new orders.
const auto kNow = at_noon("2026-05-04");
const auto kLater = kNow + std::chrono::minutes(5);

// This kind leaves the intent pending, because the orders may have reached the broker. The
// recovery tests depend on that.
BrokerError outcome_unknown() {
  return BrokerError::of(BrokerError::Kind::OutcomeUnknown, "timeout");
}

// ---- the pure checks ----

TEST(ReconcileFills, Table) {
  struct Row {
    const char* name;
    std::vector<OrderIntent> targets;
    std::vector<Fill> fills;
    // Empty when the fills match; otherwise the exact text, which names the first target that
    // fails.
    std::optional<std::string> mismatch;
  };
  // Targets are checked in their own order, each against the first fill with the same symbol. With
  // AAPL and MSFT at 0.5 and a single AAPL fill of 0.4, the AAPL weight is reported and the
  // missing MSFT is not. Weights compare as decimals, so 0.5 equals 0.50.
  const std::vector<Row> rows = {
      {"no targets", {}, fills({{"AAPL", "1"}}), std::nullopt},
      {"all matched", intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}}),
       fills({{"MSFT", "0.5"}, {"AAPL", "0.5"}}), std::nullopt},
      {"weights compare numerically", intents({{"AAPL", "0.5"}}), fills({{"AAPL", "0.50"}}),
       std::nullopt},
      {"extra fills ignored", intents({{"AAPL", "1"}}), fills({{"TSLA", "0.3"}, {"AAPL", "1"}}),
       std::nullopt},
      {"missing symbol", intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}}), fills({{"AAPL", "0.5"}}),
       "미체결 심볼 MSFT"},
      {"weight differs", intents({{"AAPL", "0.5"}}), fills({{"AAPL", "0.49"}}),
       "체결 비중 불일치 AAPL"},
      {"first mismatching target decides", intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}}),
       fills({{"AAPL", "0.4"}}), "체결 비중 불일치 AAPL"},
      {"first fill of a symbol counts", intents({{"AAPL", "1"}}),
       fills({{"AAPL", "0.9"}, {"AAPL", "1"}}), "체결 비중 불일치 AAPL"},
      {"symbols compared exactly", intents({{"AAPL", "1"}}), fills({{"aapl", "1"}}),
       "미체결 심볼 AAPL"},
      {"sold-out target needs its zero fill", intents({{"AAPL", "1"}, {"MSFT", "0"}}),
       fills({{"AAPL", "1"}}), "미체결 심볼 MSFT"},
      {"no fills at all", intents({{"AAPL", "1"}}), {}, "미체결 심볼 AAPL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_core::reconcile_fills(row.targets, row.fills), row.mismatch);
  }
}

// A target above zero needs a total quantity above zero, so holdings of 1 and -1 do not cover it.
// A target of zero allows no leftover, except one that no order can sell. A bought symbol may be
// missing only if its first fill says the cash could not pay for it.
TEST(PositionsCoverTargets, Table) {
  auto pos = [](const char* s, const char* q) { return Position{s, dec(q), std::nullopt, false}; };
  // A holding the broker says no order can sell.
  auto crumb = [](const char* s, const char* q) {
    // The fifth member marks the holding as unsellable. It excuses a leftover of a sold-out
    // symbol, yet the quantity still counts for a bought one.
    return Position{s, dec(q), std::nullopt, false, true};
  };
  // The third member of the fill marks a buy that the cash could not pay for, which excuses the
  // missing holding.
  auto unfunded = [](const char* s, const char* w) { return Fill{s, dec(w), true}; };
  struct Row {
    const char* name;
    std::vector<Position> positions;
    std::vector<OrderIntent> targets;
    bool covered;
    // Rows that leave this out pass no fills, so the holdings alone decide.
    std::vector<Fill> fills = {};
  };
  // For a sold-out MSFT, an unsellable 0.09993 is accepted, but an unsellable 0.09 next to a
  // sellable 1 is not: one part that can still be sold keeps the target uncovered. Without the
  // mark, even 0.00000001 is too much.
  const std::vector<Row> rows = {
      {"no targets", {}, {}, true},
      {"bought symbol held", {pos("AAPL", "0.0001")}, intents({{"AAPL", "1"}}), true},
      {"bought symbol missing", {}, intents({{"AAPL", "1"}}), false},
      {"bought symbol at zero", {pos("AAPL", "0")}, intents({{"AAPL", "1"}}), false},
      {"quantities of one symbol add up",
       {pos("AAPL", "1"), pos("AAPL", "-1")},
       intents({{"AAPL", "1"}}),
       false},
      {"sold-out symbol gone", {pos("AAPL", "2")}, intents({{"AAPL", "1"}, {"MSFT", "0"}}), true},
      {"sold-out symbol at exact zero",
       {pos("AAPL", "2"), pos("MSFT", "0.000")},
       intents({{"AAPL", "1"}, {"MSFT", "0"}}),
       true},
      {"sold-out symbol leftover, however small",
       {pos("AAPL", "2"), pos("MSFT", "0.00000001")},
       intents({{"AAPL", "1"}, {"MSFT", "0"}}),
       false},
      {"symbols compared exactly", {pos("aapl", "2")}, intents({{"AAPL", "1"}}), false},
      {"cash line does not count for a ticker",
       {pos("현금(USDT)", "100")},
       intents({{"AAPL", "1"}}),
       false},
      {"sold-out symbol with a leftover no order can sell",
       {pos("AAPL", "2"), crumb("MSFT", "0.09993")},
       intents({{"AAPL", "1"}, {"MSFT", "0"}}),
       true},
      {"sold-out symbol with an unsellable and a sellable part",
       {crumb("MSFT", "0.09"), pos("MSFT", "1")},
       intents({{"MSFT", "0"}}),
       false},
      {"an unsellable holding still counts for a bought symbol",
       {crumb("AAPL", "0.01")},
       intents({{"AAPL", "1"}}),
       true},
      {"bought symbol not held after a buy the cash could not pay",
       {pos("AAPL", "2")},
       intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}}),
       true,
       {Fill{"AAPL", dec("0.5")}, unfunded("MSFT", "0.5")}},
      {"bought symbol not held, its fill an ordinary one",
       {pos("AAPL", "2")},
       intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}}),
       false,
       fills({{"AAPL", "0.5"}, {"MSFT", "0.5"}})},
      {"the first fill of a symbol counts",
       {},
       intents({{"MSFT", "1"}}),
       false,
       {Fill{"MSFT", dec("1")}, unfunded("MSFT", "1")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_core::positions_cover_targets(row.positions, row.targets, row.fills),
              row.covered);
  }
}

// ---- the recovery pass ----

// An engine whose first cycle ended with a placement error after the broker
// took the orders: the run is pending and the broker still knows it.
struct PendingRun {
  EngineRig rig;
  std::string hash;
  // Points into the rig, so a copy of this struct would still refer to the engine of the original.
  // The restart test uses the reference from its own open() call instead.
  kelvro_core::KelvroCore* engine = nullptr;
  // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit PendingRun(ArtifactDoc doc = {}) {
    hash = rig.serve(doc);
    engine = &rig.open();
    // Set after open(), which supplies a fresh broker script. The broker then records the run
    // before it reports the error, so a later read of the fills can find it.
    rig.broker->place_records_before_error = true;
    rig.broker->place_errors.push_back(outcome_unknown());
    auto r = engine->run_cycle(kNow);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(engine->pending(), std::vector<std::string>{hash});
  }
};

// Follows the good path: the fills and the holdings both agree with the journaled targets, so the
// pass confirms the run and the same cycle carries on to fetch.
TEST(EngineRecovery, ARunTheBrokerStillKnowsIsConfirmedAndTheCycleGoesOn) {
  PendingRun p;
  // Read after the failed cycle, so the comparison below isolates what recovery does.
  const auto anchor_before = p.rig.anchor("balanced");
  auto r = p.engine->run_cycle(kLater);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->recovery.has_value());
  EXPECT_EQ(r->recovery->reconciled, std::vector<std::string>{p.hash});
  EXPECT_TRUE(r->recovery->still_pending.empty());
  EXPECT_TRUE(p.engine->pending().empty());
  // The cycle went on to fetch: the same artifact is now executed.
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
  // One fetch by the cycle that failed and one by this cycle.
  EXPECT_EQ(p.rig.source->fetches, 2u);
  // The INTENT row is from the first cycle and the RECONCILED row from the recovery pass; no
  // second intent is written for the same artifact.
  EXPECT_EQ(p.rig.events(), (std::vector<std::string>{"INTENT", "RECONCILED"}));
  EXPECT_EQ(p.rig.anchor("balanced"), anchor_before) << "recovery does not move the anchor";
  // The single placement is the one that ended in the error; confirming a run places nothing.
  EXPECT_EQ(p.rig.broker->count("place_orders"), 1u);
}

TEST(EngineRecovery, ARunPendingBeforeARestartStaysPendingUntilTheReset) {
  PendingRun p;
  // Reopening keeps the journal and the source but replaces the broker, so the pending hash is
  // read back while the broker counts start again from zero.
  auto& engine = p.rig.open();  // a fresh broker knows no fills
  EXPECT_EQ(engine.pending(), std::vector<std::string>{p.hash});
  // Two cycles in a row show that being blocked does not wear off with a repeated attempt.
  for (int i = 0; i < 2; ++i) {
    auto r = engine.run_cycle(kLater + std::chrono::minutes(i));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
    EXPECT_EQ(r.error().display(),
              "미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)");
  }
  EXPECT_EQ(p.rig.source->fetches, 1u) << "nothing fetched while blocked";
  EXPECT_EQ(p.rig.broker->count("prepare"), 0u);
  EXPECT_EQ(p.rig.broker->count("place_orders"), 0u);
  // Each blocked cycle asks again for the fills of the pending run, so a broker that could answer
  // later would still get the run confirmed.
  EXPECT_EQ(p.rig.broker->fills_read, (std::vector<std::string>{p.hash, p.hash}));
  EXPECT_EQ(engine.state(), CoreState::Idle);

  auto reset = engine.abandon_pending(kLater);
  ASSERT_TRUE(reset.has_value());
  // The value returned is the number of runs aborted.
  EXPECT_EQ(*reset, 1u);
  auto r = engine.run_cycle(kLater + std::chrono::minutes(10));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // With nothing pending, the cycle carries no recovery report at all.
  EXPECT_FALSE(r->recovery.has_value());
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  // The same artifact has two INTENT rows, the abandoned one and the new one. The abort is kept in
  // the separate intent_abort table and so does not appear among these events.
  EXPECT_EQ(p.rig.events(), (std::vector<std::string>{"INTENT", "INTENT", "RECONCILED"}));
}

TEST(EngineRecovery, OutcomesOfThePassByBrokerAnswers) {
  struct Row {
    const char* name;
    std::function<void(BrokerScript&)> script;
    bool report;      // the pass ran to its end
    bool reconciled;  // the run was confirmed
  };
  const std::vector<Row> rows = {
      {"positions unavailable",
       [](BrokerScript& b) {
         // Without positions the holdings cannot be checked, so the run stays pending even though
         // its fills would match.
         b.positions_result =
             kelvro_base::fail(BrokerError::of(BrokerError::Kind::PositionsFailed, "x"));
       },
       false, false},
      {"fills unreadable",
       [](BrokerScript& b) {
         b.fills_results.push_back(
             kelvro_base::fail(BrokerError::of(BrokerError::Kind::FillReadFailed, "x")));
       },
       true, false},
      {"fills differ",
       [](BrokerScript& b) {
         // The default artifact targets AAPL and MSFT at 0.5 each, so a lone AAPL fill leaves MSFT
         // unfilled.
         b.fills_results.push_back(fills({{"AAPL", "0.5"}}));
       },
       true, false},
      {"bought symbol not held",
       [](BrokerScript& b) {
         // The fills still match here; only the missing MSFT holding prevents the confirmation.
         b.positions_result = std::vector<Position>{{"AAPL", dec("1"), std::nullopt, false}};
       },
       true, false},
      {"bought symbol not held: the cash could not pay one minimum order of it",
       [](BrokerScript& b) {
         b.positions_result = std::vector<Position>{{"AAPL", dec("1"), std::nullopt, false}};
         // The same holdings as in the row above, but the MSFT fill is marked as one the cash
         // could not pay for, and that alone turns the result into a confirmation.
         b.fills_results.push_back(
             std::vector<Fill>{{"AAPL", dec("0.5")}, {"MSFT", dec("0.5"), true}});
       },
       true, true},
      {"everything confirms", [](BrokerScript&) {}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PendingRun p;
    // Scripted after PendingRun has finished its first cycle, so the answers apply to the recovery
    // pass and not to the run that created the pending intent.
    row.script(*p.rig.broker);
    auto r = p.engine->run_cycle(kLater);
    if (row.reconciled) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_TRUE(r->recovery.has_value());
      EXPECT_EQ(r->recovery->reconciled, std::vector<std::string>{p.hash});
    } else {
      // Still pending: the cycle is blocked and its recovery report dropped.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
      EXPECT_EQ(p.engine->pending(), std::vector<std::string>{p.hash});
      // No RECONCILED row may be written for a run that was not confirmed.
      EXPECT_EQ(p.rig.events(), std::vector<std::string>{"INTENT"});
    }
    (void)row.report;
  }
}

TEST(EngineRecovery, ASoldOutSymbolWithALeftoverQuantityKeepsTheRunPending) {
  struct Row {
    const char* name;
    // Null and "0" are different cases: null means the broker lists no MSFT position, while "0"
    // means a position with zero quantity. Both count as sold out.
    const char* leftover;  // MSFT quantity still held, or null for none
    bool confirmed;
    bool unsellable = false;  // the broker says no order can sell the leftover
  };
  const std::vector<Row> rows = {
      {"leftover", "0.001", false},
      {"exactly zero", "0", true},
      {"gone", nullptr, true},
      {"leftover no order can sell", "0.001", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    // The default artifact buys AAPL and MSFT, so the next one, which holds only AAPL, has to sell
    // MSFT out.
    const std::string h1 = rig.serve({});
    auto& engine = rig.open();
    ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
    const std::string h2 = rig.serve({.as_of = "2026-05-05",
                                      .effective_from = "2026-05-05",
                                      .holdings = {{"AAPL", "1"}},
                                      .prev = h1});
    // The second run is recorded by the broker and then fails, so its fills will match and the
    // outcome of the row depends on the holdings alone.
    rig.broker->place_records_before_error = true;
    rig.broker->place_errors.push_back(outcome_unknown());
    ASSERT_FALSE(engine.run_cycle(at_noon("2026-05-05")).has_value());
    // Confirms the setup: the broker took the run with MSFT at weight 0, the target that the
    // leftover is measured against.
    ASSERT_EQ(rig.broker->last_intents, intents({{"AAPL", "1"}, {"MSFT", "0"}}));

    // Any AAPL quantity above zero covers its target, so 5 is enough and only MSFT varies between
    // rows.
    std::vector<Position> held = {{"AAPL", dec("5"), std::nullopt, false}};
    if (row.leftover)
      held.push_back({"MSFT", dec(row.leftover), std::nullopt, false, row.unsellable});
    rig.broker->positions_result = held;
    auto r = engine.run_cycle(at_noon("2026-05-05") + std::chrono::minutes(5));
    if (row.confirmed) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->recovery->reconciled, std::vector<std::string>{h2});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
      EXPECT_EQ(engine.pending(), std::vector<std::string>{h2});
    }
  }
}

TEST(EngineRecovery, SeveralPendingRunsAreConfirmedOneByOne) {
  // Two intents left pending in the journal (say by an older version); the
  // broker knows only the newer run.
  EngineRig rig;
  // Only the journal knows this hash; neither the source nor the broker has anything for it.
  const std::string old_hash = other_hash('3');
  const std::string new_hash = rig.serve({});
  {
    // The store lives only inside this block, so it is closed before the engine opens the same
    // journal and loads the pending runs from it.
    auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
    ASSERT_TRUE(store.has_value());
    auto day = kelvro_base::CalendarDate::from_ymd(2026, 5, 4);
    // The order of the commits is the order of the pending list checked below.
    ASSERT_TRUE(store->commit_intent(old_hash, day, intents({{"TSLA", "1"}}), kNow).has_value());
    ASSERT_TRUE(store->commit_intent(new_hash, day, intents({{"AAPL", "1"}}), kNow).has_value());
  }
  auto& engine = rig.open();
  EXPECT_EQ(engine.pending(), (std::vector<std::string>{old_hash, new_hash}));
  // Set after open(), directly on the new broker, as if it had carried out this run itself. The
  // intents equal those committed for it, so its fills will match.
  rig.broker->last_run = new_hash;
  rig.broker->last_intents = intents({{"AAPL", "1"}});
  auto r = engine.run_cycle(kLater);
  ASSERT_FALSE(r.has_value());
  // One unconfirmed run is enough to block the cycle, even though the other was confirmed in the
  // same pass.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
  // The older run comes first and cannot be confirmed, yet the newer one is gone: the pass moves
  // on after a run it could not settle.
  EXPECT_EQ(engine.pending(), std::vector<std::string>{old_hash});
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"INTENT", "INTENT", "RECONCILED"}));
}

TEST(EngineRecovery, AJournalErrorEndsThePassButKeepsWhatItConfirmed) {
  EngineRig rig;
  const std::string first = other_hash('4');
  const std::string second = other_hash('5');
  {
    auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
    ASSERT_TRUE(store.has_value());
    auto day = kelvro_base::CalendarDate::from_ymd(2026, 5, 4);
    // With no targets both checks hold whatever was filled or is held, so this run is confirmed
    // although the broker only knows the second one.
    ASSERT_TRUE(store->commit_intent(first, day, {}, kNow).has_value());
    ASSERT_TRUE(store->commit_intent(second, day, intents({{"AAPL", "1"}}), kNow).has_value());
  }
  auto& engine = rig.open();
  // The second run's reconciliation row cannot be written.
  rig.exec("CREATE TRIGGER fail_second BEFORE INSERT ON intent_log WHEN NEW.artifact_hash = '" +
           second + "' AND NEW.event = 'RECONCILED' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The second run would pass both checks, so the trigger is the only thing that keeps it from
  // being confirmed.
  rig.broker->last_run = second;
  rig.broker->last_intents = intents({{"AAPL", "1"}});
  auto r = engine.run_cycle(kLater);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
  // The first run has left the list even though the pass ended early; the second stays, since its
  // confirmation never reached the journal.
  EXPECT_EQ(engine.pending(), std::vector<std::string>{second});
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"INTENT", "INTENT", "RECONCILED"}));
}

// ---- the reset ----

TEST(EngineReset, TwoPendingRunsAreAbortedAndTheNextCycleExecutes) {
  EngineRig rig;
  const std::string h1 = other_hash('6');
  const std::string h2 = other_hash('7');
  {
    auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
    ASSERT_TRUE(store.has_value());
    auto day = kelvro_base::CalendarDate::from_ymd(2026, 5, 3);
    ASSERT_TRUE(store->commit_intent(h1, day, intents({{"AAPL", "1"}}), kNow).has_value());
    ASSERT_TRUE(store->commit_intent(h2, day, intents({{"MSFT", "1"}}), kNow).has_value());
  }
  // Served before the reset so that the last cycle has a new artifact to execute; the two pending
  // hashes are unrelated to it.
  const std::string current = rig.serve({});
  auto& engine = rig.open();
  // Shows that the runs do block trading beforehand, so the later success is due to the reset.
  ASSERT_EQ(engine.run_cycle(kNow).error().kind(), CoreError::Kind::PendingIntents);
  // Clears whatever alarm the blocked cycle may have left, so the check below speaks only about
  // the reset.
  engine.take_alarm();

  auto reset = engine.abandon_pending(kNow);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(*reset, 2u);
  EXPECT_TRUE(engine.pending().empty());
  const std::string reason = "사용자 요청 — 미확인 실행 초기화 후 재시도";
  // One abort row per run, both with the same fixed reason.
  EXPECT_EQ(rig.abort_reasons(), (std::vector<std::string>{reason, reason}));
  // Reads the file through a connection of its own, so the check sees what was written and not
  // what the engine holds in memory.
  SideConnection c(rig.journal_file());
  EXPECT_EQ(c.column("SELECT artifact_hash FROM intent_abort ORDER BY seq"),
            (std::vector<std::string>{h1, h2}));
  EXPECT_EQ(engine.state(), CoreState::Idle);
  EXPECT_FALSE(engine.alarm().has_value());

  auto r = engine.run_cycle(kLater);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  EXPECT_EQ(r->outcome.hash, current);
}

TEST(EngineReset, NothingPendingReturnsZeroAndWritesNothing) {
  EngineRig rig;
  auto& engine = rig.open();
  auto reset = engine.abandon_pending(kNow);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(*reset, 0u);
  EXPECT_TRUE(rig.abort_reasons().empty());
  // Neither opening the engine nor an empty reset contacts the broker.
  EXPECT_TRUE(rig.broker->calls.empty());
}

TEST(EngineReset, APendingHashWithoutAnActiveIntentCountsNothing) {
  EngineRig rig;
  const std::string h = other_hash('8');
  {
    auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
    ASSERT_TRUE(store.has_value());
    // The first intent in a new journal, which is why the abort row inserted below refers to
    // intent 1.
    ASSERT_TRUE(store->commit_intent(h, kelvro_base::CalendarDate::from_ymd(2026, 5, 3), {}, kNow)
                    .has_value());
  }
  auto& engine = rig.open();
  // The list was loaded when the engine opened, so the row inserted next leaves this copy out of
  // date.
  ASSERT_EQ(engine.pending().size(), 1u);
  // Aborted behind the engine's back: the reset finds no active intent.
  rig.exec("INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at) VALUES (1, '" +
           h + "', 'x', '2026-05-04T00:00:00Z')");
  auto reset = engine.abandon_pending(kNow);
  ASSERT_TRUE(reset.has_value());
  // The count covers only aborts that the reset itself wrote, so a run already aborted adds
  // nothing, though its hash still leaves the list.
  EXPECT_EQ(*reset, 0u);
  EXPECT_TRUE(engine.pending().empty());
}

// A reset that fails part-way keeps the runs it did not abort pending, in
// memory as in the journal, so the next cycle does not trade on top of them.
TEST(EngineReset, PartialFailureKeepsTheUnabortedRunsPending) {
  EngineRig rig;
  const std::string h1 = other_hash('9');
  const std::string h2 = other_hash('a');
  const std::string h3 = other_hash('b');
  {
    auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
    ASSERT_TRUE(store.has_value());
    auto day = kelvro_base::CalendarDate::from_ymd(2026, 5, 3);
    // Three runs, so that the failing one in the middle has one before it that succeeds and one
    // after it.
    for (const auto& h : {h1, h2, h3}) {
      ASSERT_TRUE(store->commit_intent(h, day, intents({{"AAPL", "1"}}), kNow).has_value());
    }
  }
  rig.serve({});
  auto& engine = rig.open();
  rig.exec("CREATE TRIGGER fail_abort BEFORE INSERT ON intent_abort WHEN NEW.artifact_hash = '" +
           h2 + "' BEGIN SELECT RAISE(ABORT, 'injected'); END");

  // Runs are aborted in pending order: h1 succeeds, h2 hits the trigger, and h3 is not attempted.
  auto reset = engine.abandon_pending(kNow);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind(), CoreError::Kind::Store);
  // The text raised by the trigger comes through behind the store and SQLite prefixes.
  EXPECT_EQ(reset.error().display(), "저장소: SQLite 오류: injected");
  // The failing run and the one after it both stay. Dropping either from memory would let the next
  // cycle trade while the journal still holds an open intent.
  EXPECT_EQ(engine.pending(), (std::vector<std::string>{h2, h3}));
  SideConnection c(rig.journal_file());
  // The abort of h1 survives the later failure, so the aborts are not undone as one group.
  EXPECT_EQ(c.column("SELECT artifact_hash FROM intent_abort"), std::vector<std::string>{h1});

  // The next cycle is still blocked and places nothing.
  auto r = engine.run_cycle(kLater);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
  EXPECT_EQ(rig.broker->count("place_orders"), 0u);

  // Once the journal works again, a second reset finishes the job.
  rig.exec("DROP TRIGGER fail_abort");
  auto again = engine.abandon_pending(kLater);
  ASSERT_TRUE(again.has_value());
  // Only h2 and h3 are left to abort; h1 is not counted a second time.
  EXPECT_EQ(*again, 2u);
  EXPECT_TRUE(engine.pending().empty());
  auto next = engine.run_cycle(kLater + std::chrono::minutes(5));
  ASSERT_TRUE(next.has_value());
  // The artifact served at the start was never traded while the runs were pending, so it executes
  // now.
  EXPECT_EQ(next->outcome.kind, PollOutcome::Kind::Executed);
}

}  // namespace
