// The rebalance cycle against a scripted broker and source over a real
// journal: endings, exactly-once, the sell-out of dropped symbols and the
// artifact chain.
#include <gtest/gtest.h>

// Artifact documents are written with designated initializers naming only the
// members that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <functional>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"

namespace {

using namespace engine_fakes;
using kelvro_artifact::VerifyError;
using kelvro_core::AlarmKind;
using kelvro_core::CoreError;
using kelvro_core::CoreState;
using kelvro_core::PollOutcome;

// Noon on the day the default artifact takes effect, so a cycle at this instant executes what
// rig.serve({}) puts on the server. Later steps of a test are written as offsets from it or as
// noon of a following day.
const auto kNow = at_noon("2026-05-04");

// ---- endings of a cycle that reached a verified artifact ----

struct EndingRow {
  const char* name;
  // Runs after the engine is open and before the first cycle, so it shapes that cycle's broker
  // answers. Whatever it leaves queued is still there for the second cycle.
  std::function<void(BrokerScript&)> script;
  // Exactly one of outcome and error is set in a row. The loop dereferences error whenever outcome
  // is empty, so a row with neither would be undefined behaviour rather than a failed expectation.
  std::optional<PollOutcome::Kind> outcome;  // else an error
  std::optional<CoreError::Kind> error;
  // Not compared when the outcome is Executed, because that branch checks the hash instead. This
  // is why the confirmed rows leave it empty.
  std::string detail;  // outcome message or error display
  std::vector<std::string> events;
  // Reasons of the aborted intents. An INTENT event with no reason here and no RECONCILED event is
  // a run still open, which is what the pending flag then expects.
  std::vector<std::string> aborts;
  // Covers both the anchor of the strategy and the single anchor, which must move together or not
  // at all.
  bool anchored;
  bool pending;
  std::optional<kelvro_core::Alarm> alarm;
  std::size_t place_calls;
  // Read before the second cycle starts, as place_calls is, so fill reads made by a later recovery
  // pass do not count. One means the first read confirmed the run, two means the single retry was
  // used.
  std::size_t fill_reads;
  // What the next cycle, with an honest broker, makes of it.
  std::optional<PollOutcome::Kind> next_outcome;
  // Must be set when next_outcome is empty, by the same either-or rule as the first cycle. In that
  // case the loop also checks that no further order call was made.
  std::optional<CoreError::Kind> next_error;
};

BrokerError err(BrokerError::Kind k, const char* msg) { return BrokerError::of(k, msg); }

// Runs each row on a fresh rig for two cycles with the same artifact. The first cycle must leave
// exactly the listed traces, and the second shows what those traces allow: a new attempt, a
// refusal because of a pending run, or no trade because the artifact is done.
TEST(EngineEndings, EveryEndingWritesItsJournalRowsAnchorsPendingAndAlarm) {
  const std::string rejected = "AAPL: 잔고 부족; MSFT: 잔고 부족";
  // Used both as the outcome message and as the alarm text, so the two must be the same string.
  const std::string mismatch =
      "체결 대조 불일치(재시도 1회 종료): 미체결 심볼 AAPL / 체결 비중 불일치 MSFT";
  const std::vector<EndingRow> rows = {
      {"preflight error",
       [](BrokerScript& b) {
         // The preflight comes before the intent is written, so its failure leaves an empty
         // journal and nothing to recover. One queued failure affects one prepare call, and the
         // second cycle therefore executes normally.
         b.prepare_results.push_back(
             kelvro_base::fail(err(BrokerError::Kind::NotSubmitted, "AAPL 최소 주문 미달")));
       },
       PollOutcome::Kind::BrokerUnavailable,
       std::nullopt,
       "주문 준비 실패(주문 미접수): AAPL 최소 주문 미달",
       {},
       {},
       false,
       false,
       std::nullopt,
       0,
       0,
       PollOutcome::Kind::Executed,
       std::nullopt},
      {"all rejected",
       [&](BrokerScript& b) {
         // A rejection of every order is a certain result: nothing was accepted. The intent can
         // therefore be closed with an abort row carrying the broker's text, and the next cycle is
         // free to try the same artifact again.
         b.place_errors.push_back(err(BrokerError::Kind::AllRejected, rejected.c_str()));
       },
       PollOutcome::Kind::OrdersNotSubmitted,
       std::nullopt,
       rejected,
       {"INTENT"},
       {rejected},
       false,
       false,
       kelvro_core::Alarm{AlarmKind::OrdersRejected, rejected},
       1,
       0,
       PollOutcome::Kind::Executed,
       std::nullopt},
      {"outcome unknown while placing",
       [](BrokerScript& b) {
         // Here the orders may have reached the exchange, so aborting the intent could lead to a
         // double trade. It stays open without an abort row, and the next cycle ends in
         // PendingIntents instead of placing orders.
         b.place_errors.push_back(err(BrokerError::Kind::OutcomeUnknown, "timeout"));
       },
       std::nullopt,
       CoreError::Kind::Broker,
       "브로커: 주문 접수 여부 불확실(거래소 확인 필요): timeout",
       {"INTENT"},
       {},
       false,
       true,
       std::nullopt,
       1,
       0,
       std::nullopt,
       CoreError::Kind::PendingIntents},
      {"transport failure while placing",
       [](BrokerScript& b) { b.place_errors.push_back(BrokerError::of_http(502, "bad gateway")); },
       std::nullopt,
       CoreError::Kind::Broker,
       "브로커: 브로커 HTTP 오류 502: bad gateway",
       {"INTENT"},
       {},
       false,
       true,
       std::nullopt,
       1,
       0,
       std::nullopt,
       CoreError::Kind::PendingIntents},
      {"fills confirmed",
       [](BrokerScript&) {},
       PollOutcome::Kind::Executed,
       std::nullopt,
       "",
       {"INTENT", "RECONCILED"},
       {},
       true,
       false,
       std::nullopt,
       1,
       1,
       PollOutcome::Kind::AlreadyExecuted,
       std::nullopt},
      {"fills confirmed on the second read",
       [](BrokerScript& b) {
         // The first read shows only AAPL while MSFT is still missing, so the run is not confirmed
         // yet. The queue is then empty, the fake's default answer matches the targets, and the
         // retry confirms the run, giving two reads.
         b.fills_results.push_back(fills({{"AAPL", "0.5"}}));
       },
       PollOutcome::Kind::Executed,
       std::nullopt,
       "",
       {"INTENT", "RECONCILED"},
       {},
       true,
       false,
       std::nullopt,
       1,
       2,
       PollOutcome::Kind::AlreadyExecuted,
       std::nullopt},
      {"fill read error then confirmed",
       [](BrokerScript& b) {
         // A failed read uses up the first attempt just as an incomplete one does. It does not end
         // the cycle with an error, since the orders are already placed and the second read can
         // still confirm them.
         b.fills_results.push_back(kelvro_base::fail(err(BrokerError::Kind::FillReadFailed, "x")));
       },
       PollOutcome::Kind::Executed,
       std::nullopt,
       "",
       {"INTENT", "RECONCILED"},
       {},
       true,
       false,
       std::nullopt,
       1,
       2,
       PollOutcome::Kind::AlreadyExecuted,
       std::nullopt},
      {"not confirmed after the retry",
       [](BrokerScript& b) {
         // Each queued result answers one read, so the first two entries serve the read and the
         // single retry of the first cycle.
         b.fills_results.push_back(std::vector<Fill>{});
         b.fills_results.push_back(fills({{"AAPL", "0.5"}, {"MSFT", "0.4"}}));
         // The recovery pass of the next cycle still sees no fills.
         b.fills_results.push_back(std::vector<Fill>{});
       },
       PollOutcome::Kind::VerifyMismatch,
       std::nullopt,
       mismatch,
       {"INTENT"},
       {},
       false,
       true,
       kelvro_core::Alarm{AlarmKind::VerifyMismatch, mismatch},
       1,
       2,
       std::nullopt,
       CoreError::Kind::PendingIntents},
  };

  // Each row gets its own rig and journal, so an intent left pending by one ending cannot block
  // the cycle of the next.
  for (const EndingRow& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    const std::string hash = rig.serve({});
    auto& engine = rig.open();
    row.script(*rig.broker);

    auto r = engine.run_cycle(kNow);
    if (row.outcome) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // The journal was empty when this cycle began, so there was no unconfirmed run to recover.
      EXPECT_FALSE(r->recovery.has_value());
      EXPECT_EQ(r->outcome.kind, *row.outcome);
      if (*row.outcome == PollOutcome::Kind::Executed) {
        EXPECT_EQ(r->outcome.hash, hash);
      } else {
        EXPECT_EQ(r->outcome.message, row.detail);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *row.error);
      EXPECT_EQ(r.error().display(), row.detail);
    }
    // Checked for errors as well as outcomes: a cycle that fails midway must still return to Idle,
    // or the engine would look busy to whoever reads its state.
    EXPECT_EQ(engine.state(), CoreState::Idle);
    EXPECT_EQ(rig.events(), row.events);
    EXPECT_EQ(rig.abort_reasons(), row.aborts);
    if (row.anchored) {
      EXPECT_EQ(rig.anchor("balanced"), hash);
      EXPECT_EQ(rig.single_anchor(), hash);
    } else {
      EXPECT_EQ(rig.anchor("balanced"), std::nullopt);
      EXPECT_EQ(rig.single_anchor(), std::nullopt);
    }
    // A pending run is named by the hash of its artifact, which ties the open intent to what was
    // being traded.
    EXPECT_EQ(engine.pending(),
              row.pending ? std::vector<std::string>{hash} : std::vector<std::string>{});
    EXPECT_EQ(engine.alarm(), row.alarm);
    EXPECT_EQ(rig.broker->count("prepare"), 1u);
    EXPECT_EQ(rig.broker->count("place_orders"), row.place_calls);
    EXPECT_EQ(rig.broker->count("read_fills"), row.fill_reads);
    // The artifact hash doubles as the run id given to the broker, and the orders carry the
    // artifact's weights unchanged, 0.5 for each of the two symbols. A row that placed nothing
    // passes through this loop without a check.
    for (const auto& [run_id, placed] : rig.broker->placed) {
      EXPECT_EQ(run_id, hash);
      EXPECT_EQ(placed, intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}}));
    }

    // The next cycle, same artifact, same process.
    const std::size_t placed_before = rig.broker->count("place_orders");
    // Nothing is served again and no engine is reopened, so a different result can come only from
    // what the first cycle left behind and from the broker's next answers.
    auto next = engine.run_cycle(kNow + std::chrono::minutes(5));
    if (row.next_outcome) {
      ASSERT_TRUE(next.has_value()) << next.error().display();
      EXPECT_EQ(next->outcome.kind, *row.next_outcome);
      EXPECT_EQ(next->outcome.hash, hash);
    } else {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().kind(), *row.next_error);
      EXPECT_EQ(rig.broker->count("place_orders"), placed_before)
          << "no order on top of a pending run";
    }
    EXPECT_EQ(engine.state(), CoreState::Idle);
  }
}

// A retry does not reuse the aborted intent. It appends a new row for the same hash, and the abort
// points to the first row by its sequence number, so the journal tells the two attempts apart: 1
// is aborted, 2 is the new intent and 3 its reconciliation.
TEST(EngineEndings, AllRejectedThenRetryCreatesASecondIntentRow) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto& engine = rig.open();
  rig.broker->place_errors.push_back(err(BrokerError::Kind::AllRejected, "AAPL: x"));
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::OrdersNotSubmitted);
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
  SideConnection c(rig.journal_file());
  EXPECT_EQ(c.column("SELECT artifact_hash || ':' || event FROM intent_log ORDER BY seq"),
            (std::vector<std::string>{hash + ":INTENT", hash + ":INTENT", hash + ":RECONCILED"}));
  EXPECT_EQ(c.column("SELECT intent_seq FROM intent_abort"), std::vector<std::string>{"1"});
}

// These cycles stop before any order work. All of them are outcomes and not errors, and only the
// artifact that fails verification raises an alarm; an unreachable source or a date still ahead is
// expected to pass by itself.
TEST(EngineEndings, NonExecutingOutcomes) {
  struct Row {
    const char* name;
    std::function<void(SourceScript&)> script;
    PollOutcome::Kind kind;
    bool alarm;
  };
  const std::vector<Row> rows = {
      {"no artifact on the server", [](SourceScript& s) { s.current.reset(); },
       PollOutcome::Kind::Idle, false},
      {"source failure",
       [](SourceScript& s) {
         // A source failure is reported through the outcome, so the caller of run_cycle gets a
         // value here and has to look at its kind.
         s.next.push_back(kelvro_base::fail(kelvro_core::SourceError::unavailable("HTTP 500")));
       },
       PollOutcome::Kind::SourceUnavailable, false},
      {"bad signature", [](SourceScript& s) { s.current->signature[0] ^= 1; },
       PollOutcome::Kind::ArtifactInvalid, true},
      {"not yet effective",
       [](SourceScript& s) {
         ArtifactDoc doc;
         // One day after kNow, so the artifact is valid but must wait. The result is the same Idle
         // as for an empty server.
         doc.effective_from = "2026-05-05";
         s.current = signed_artifact(doc);
       },
       PollOutcome::Kind::Idle, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    rig.serve({});
    auto& engine = rig.open();
    // Applied after serve, because the scripts remove, damage or replace the artifact that serve
    // has put in place.
    row.script(*rig.source);
    auto r = engine.run_cycle(kNow);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome.kind, row.kind);
    EXPECT_EQ(engine.alarm().has_value(), row.alarm);
    // The broker's list of calls does not include the reading of its clock, which is counted
    // separately in clock_syncs. An empty list therefore means no order, fill or preflight
    // request.
    EXPECT_TRUE(rig.broker->calls.empty());
    EXPECT_TRUE(rig.events().empty());
    EXPECT_EQ(engine.state(), CoreState::Idle);
  }
}

// The kind of the outcome alone says only that the source failed. The original error travels with
// it, so a caller can tell a denial with status 403 from a server that is down.
TEST(EngineEndings, SourceErrorIsCarriedInTheOutcome) {
  EngineRig rig;
  auto& engine = rig.open();
  rig.source->next.push_back(kelvro_base::fail(kelvro_core::SourceError::denied(403)));
  auto r = engine.run_cycle(kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.source_error, kelvro_core::SourceError::denied(403));
}

// The two weights add up to 1, which leaves the repeated symbol as the defect the verifier has to
// find. The same error then appears as a typed value in the outcome and as text in the alarm.
TEST(EngineEndings, InvalidArtifactSetsTheAlarmWithTheErrorText) {
  EngineRig rig;
  rig.serve({.holdings = {{"AAPL", "0.5"}, {"AAPL", "0.5"}}});
  auto& engine = rig.open();
  auto r = engine.run_cycle(kNow);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->outcome.kind, PollOutcome::Kind::ArtifactInvalid);
  EXPECT_EQ(r->outcome.verify_error, VerifyError::duplicate_symbol("AAPL"));
  // Unlike alarm(), which only looks, take_alarm() hands the alarm over and clears it, so one
  // alarm is delivered once.
  auto alarm = engine.take_alarm();
  ASSERT_TRUE(alarm.has_value());
  EXPECT_EQ(alarm->kind, AlarmKind::ArtifactInvalid);
  EXPECT_EQ(alarm->message, "중복 심볼 AAPL (A5)");
  EXPECT_EQ(kelvro_core::alarm_kind_text(alarm->kind), "artifact_invalid");
  EXPECT_FALSE(engine.take_alarm().has_value()) << "taking clears it";
}

// ---- exactly once ----

TEST(EngineExactlyOnce, SameArtifactAfterExecutionMakesNoBrokerCall) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto& engine = rig.open();
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
  // Drops the calls of the executing cycle, so that the check after the loop sees only what the
  // repeated cycles ask of the broker.
  rig.broker->calls.clear();
  for (int i = 1; i <= 3; ++i) {
    auto r = engine.run_cycle(kNow + std::chrono::minutes(5 * i));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
    EXPECT_EQ(r->outcome.hash, hash);
  }
  EXPECT_TRUE(rig.broker->calls.empty());

  // Also for a new engine over the same journal (a restart).
  auto& reopened = rig.open();
  // The new engine has no memory of the run, so AlreadyExecuted here must come from the journal.
  // This is what keeps a restart from trading the same artifact twice.
  auto r = reopened.run_cycle(kNow + std::chrono::hours(1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
  EXPECT_TRUE(rig.broker->calls.empty());
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"INTENT", "RECONCILED"}));
}

// ---- sell-out of dropped symbols ----

TEST(EngineSellOut, SymbolsDroppedSinceTheLastConfirmedRunAreTargetedAtZeroInOrder) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::pair<std::string, std::string>> after;
    // The artifact's own targets come first in its order, then each dropped symbol at weight 0 in
    // the order of the last run. In the second row MSFT is kept, so of NVDA, AAPL, TSLA, MSFT the
    // remaining three follow MSFT and GOOG as zeros.
    std::vector<OrderIntent> expected;
  };
  const std::vector<Row> rows = {
      {"one dropped",
       {{"AAPL", "0.5"}, {"MSFT", "0.5"}},
       {{"AAPL", "1"}},
       intents({{"AAPL", "1"}, {"MSFT", "0"}})},
      {"two dropped, order of the last run",
       {{"NVDA", "0.25"}, {"AAPL", "0.25"}, {"TSLA", "0.25"}, {"MSFT", "0.25"}},
       {{"MSFT", "0.6"}, {"GOOG", "0.4"}},
       intents({{"MSFT", "0.6"}, {"GOOG", "0.4"}, {"NVDA", "0"}, {"AAPL", "0"}, {"TSLA", "0"}})},
      {"nothing dropped",
       {{"AAPL", "0.5"}, {"MSFT", "0.5"}},
       {{"MSFT", "0.3"}, {"AAPL", "0.7"}},
       intents({{"MSFT", "0.3"}, {"AAPL", "0.7"}})},
      {"symbols compared exactly",
       {{"AAPL", "1"}},
       {{"aapl", "1"}},
       intents({{"aapl", "1"}, {"AAPL", "0"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    // The first run must be executed and confirmed, since its intents are the list the next
    // artifact is compared with.
    const std::string h1 = rig.serve({.holdings = row.before});
    auto& engine = rig.open();
    ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
    rig.serve(
        {.as_of = "2026-05-05", .effective_from = "2026-05-05", .holdings = row.after, .prev = h1});
    auto r = engine.run_cycle(at_noon("2026-05-05"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
    ASSERT_EQ(rig.broker->prepared.size(), 2u);
    // The preflight and the placement must receive the same list. If the zero targets were added
    // only at placement, the sell orders would go out without having been through the preflight.
    // Index 1 is the second cycle.
    EXPECT_EQ(rig.broker->prepared[1], row.expected);
    EXPECT_EQ(rig.broker->placed[1].second, row.expected);
  }
}

// The second run journals MSFT with target 0. The third run must not treat that entry as a holding
// that was dropped, or every later run would carry the sold symbol along as another zero target.
TEST(EngineSellOut, ASoldOutSymbolIsNotSoldAgainByTheFollowingRun) {
  EngineRig rig;
  const std::string h1 = rig.serve({});
  auto& engine = rig.open();
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
  const std::string h2 = rig.serve({.as_of = "2026-05-05",
                                    .effective_from = "2026-05-05",
                                    .holdings = {{"AAPL", "1"}},
                                    .prev = h1});
  ASSERT_EQ(engine.run_cycle(at_noon("2026-05-05"))->outcome.kind, PollOutcome::Kind::Executed);
  rig.serve({.as_of = "2026-05-06",
             .effective_from = "2026-05-06",
             .holdings = {{"AAPL", "1"}},
             .prev = h2});
  ASSERT_EQ(engine.run_cycle(at_noon("2026-05-06"))->outcome.kind, PollOutcome::Kind::Executed);
  EXPECT_EQ(rig.broker->prepared[2], intents({{"AAPL", "1"}}));
}

// ---- the chain ----

TEST(EngineChain, AnchorsArePerStrategyOnceTheyExist) {
  EngineRig rig;
  // Executing this artifact creates the first per-strategy anchor. From then on a strategy without
  // an anchor of its own is no longer held to the single one, which the growth artifact below
  // relies on.
  const std::string h1 = rig.serve({.strategy_id = "balanced"});
  auto& engine = rig.open();
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);

  // Another strategy has no anchor of its own: any well-formed predecessor.
  const std::string h2 = rig.serve({.strategy_id = "growth",
                                    .as_of = "2026-05-05",
                                    .effective_from = "2026-05-05",
                                    .prev = other_hash('a')});
  auto r = engine.run_cycle(at_noon("2026-05-05"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  EXPECT_EQ(rig.anchor("balanced"), h1);
  EXPECT_EQ(rig.anchor("growth"), h2);
  EXPECT_EQ(rig.single_anchor(), h2) << "the single anchor mirrors the last one written";

  // Back to the first strategy: its own anchor still applies.
  rig.serve({.strategy_id = "balanced",
             .as_of = "2026-05-06",
             .effective_from = "2026-05-06",
             .prev = h2});
  auto wrong = engine.run_cycle(at_noon("2026-05-06"));
  ASSERT_TRUE(wrong.has_value());
  // h2 is not balanced's anchor; with an executed history and a later date
  // the gap rule accepts it anyway.
  EXPECT_EQ(wrong->outcome.kind, PollOutcome::Kind::Executed);
}

// The gap rule accepts an artifact whose predecessor is not the stored anchor, but only if some
// run was executed and the new effective date is later than that run's. Each rejected row lacks
// one of these two conditions.
TEST(EngineChain, ChainMismatchAndTheGapRule) {
  struct Row {
    const char* name;
    bool history;           // an executed run on 2026-05-04 with anchor h1
    std::string effective;  // of the new artifact (as_of the same day)
    PollOutcome::Kind kind;
  };
  const std::vector<Row> rows = {
      {"mismatch without history stays invalid", false, "2026-05-05",
       PollOutcome::Kind::ArtifactInvalid},
      {"mismatch with history and a later date is accepted", true, "2026-05-05",
       PollOutcome::Kind::Executed},
      {"mismatch with history and the same date stays invalid", true, "2026-05-04",
       PollOutcome::Kind::ArtifactInvalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    auto& engine = rig.open();
    std::string anchor = other_hash('c');
    if (row.history) {
      anchor = rig.serve({});
      ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
    } else {
      // Plants an anchor without any executed run, a state a normal cycle would not leave. It
      // separates having an anchor from having a history, and only the history opens the gap rule.
      rig.exec(
          "INSERT INTO strategy_chain_anchor (strategy_id, artifact_hash) VALUES ('balanced', '" +
          anchor + "')");
    }
    // Well formed but different from the anchor in both branches, so the artifact fails on the
    // chain and not on the format of the hash.
    const std::string declared = other_hash('d');
    rig.serve({.as_of = row.effective,
               .effective_from = row.effective,
               .holdings = {{"AAPL", "0.4"}, {"MSFT", "0.6"}},
               .prev = declared});
    // Both dates are effective by this noon, so neither row waits. An equal date also passes the
    // rollback guard, which leaves the chain mismatch as the error of the last row.
    auto r = engine.run_cycle(at_noon("2026-05-05"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome.kind, row.kind);
    if (row.kind == PollOutcome::Kind::ArtifactInvalid) {
      EXPECT_EQ(r->outcome.verify_error, VerifyError::chain_mismatch(anchor, declared));
      ASSERT_TRUE(engine.alarm().has_value());
      EXPECT_EQ(engine.alarm()->message, VerifyError::chain_mismatch(anchor, declared).display());
    }
  }
}

// The gap rule forgives a predecessor that differs, not one that is absent. History and a later
// date are both present here, and the artifact is still refused because it declares no predecessor
// while its strategy has an anchor.
TEST(EngineChain, MissingPredecessorWithAnAnchorIsNotRescuedByTheGapRule) {
  EngineRig rig;
  rig.serve({});
  auto& engine = rig.open();
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
  rig.serve({.as_of = "2026-05-05", .effective_from = "2026-05-05", .holdings = {{"AAPL", "1"}}});
  auto r = engine.run_cycle(at_noon("2026-05-05"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::ArtifactInvalid);
  EXPECT_EQ(r->outcome.verify_error, VerifyError::missing_prev_hash());
}

// While only the single anchor exists, it binds every strategy, even one it was not written for.
// The accepted row also shows the move to the newer form: executing it writes an anchor for the
// strategy and updates the single one.
TEST(EngineChain, LegacySingleAnchorAppliesToAnyStrategyUntilPerStrategyAnchorsExist) {
  struct Row {
    const char* name;
    std::optional<std::string> prev;
    PollOutcome::Kind kind;
  };
  const std::string legacy = other_hash('e');
  const std::vector<Row> rows = {
      {"continues the single anchor", legacy, PollOutcome::Kind::Executed},
      {"differs from the single anchor", other_hash('f'), PollOutcome::Kind::ArtifactInvalid},
      {"declares no predecessor", std::nullopt, PollOutcome::Kind::ArtifactInvalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    // Opening once creates the tables the insert needs. Closing again lets the engine under test
    // start from a file that already holds the old anchor.
    rig.open();
    rig.close();
    rig.exec("INSERT INTO chain_anchor (id, artifact_hash) VALUES (1, '" + legacy + "')");
    const std::string hash = rig.serve({.strategy_id = "income", .prev = row.prev});
    auto& engine = rig.open();
    auto r = engine.run_cycle(kNow);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome.kind, row.kind);
    if (row.kind == PollOutcome::Kind::Executed) {
      EXPECT_EQ(rig.anchor("income"), hash);
      EXPECT_EQ(rig.single_anchor(), hash);
    }
  }
}

// The cycle does not trade, yet it still has one write to make: when the executed artifact is also
// the single anchor, its hash is copied to its strategy. Without this, the strategy would have no
// anchor of its own to check the next artifact against.
TEST(EngineChain, AnAlreadyExecutedArtifactSeedsItsStrategyAnchorFromAnOldJournal) {
  EngineRig rig;
  const auto artifact = signed_artifact({});
  const std::string hash = hash_of(artifact);
  {
    // An older file: the run is executed and only the single anchor exists.
    auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store
                    ->commit_intent(hash, kelvro_base::CalendarDate::from_ymd(2026, 5, 4),
                                    intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}}), kNow)
                    .has_value());
    // Completes the run through the store alone. The engine's step that moves the anchors is never
    // taken, so the strategy has none until the cycle below.
    ASSERT_TRUE(store->append_reconciled(hash, kNow).has_value());
  }
  rig.exec("INSERT INTO chain_anchor (id, artifact_hash) VALUES (1, '" + hash + "')");
  rig.source->current = artifact;
  auto& engine = rig.open();
  auto r = engine.run_cycle(kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
  EXPECT_EQ(rig.anchor("balanced"), hash);
  EXPECT_TRUE(rig.broker->calls.empty());
}

// The counterpart of the seeding case: the artifact is executed, but the single anchor names
// something else. Copying either hash would be a guess about the strategy's chain, so its anchor
// stays empty.
TEST(EngineChain, NoSeedingWhenTheSingleAnchorIsAnotherArtifact) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto& engine = rig.open();
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
  // Per-strategy anchors exist now, so the single anchor no longer seeds.
  rig.exec("DELETE FROM strategy_chain_anchor");
  rig.exec("UPDATE chain_anchor SET artifact_hash = '" + other_hash('1') + "'");
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
  EXPECT_EQ(rig.anchor("balanced"), std::nullopt);
}

// The start of the effective day is inclusive and in UTC. One second earlier, at 23:59:59 on May
// 4, the cycle is Idle without an alarm; at 00:00:00 on May 5 the same engine executes the same
// artifact.
TEST(EngineChain, NotYetEffectiveExecutesAfterMidnightUtc) {
  EngineRig rig;
  const std::string hash = rig.serve({.as_of = "2026-05-04", .effective_from = "2026-05-05"});
  auto& engine = rig.open();
  const auto before_midnight =
      kelvro_base::CalendarDate::from_ymd(2026, 5, 5).midnight() - std::chrono::seconds(1);
  auto r = engine.run_cycle(before_midnight);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Idle);
  EXPECT_FALSE(engine.alarm().has_value());
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(rig.broker->calls.empty());

  auto after = engine.run_cycle(kelvro_base::CalendarDate::from_ymd(2026, 5, 5).midnight());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->outcome.kind, PollOutcome::Kind::Executed);
  EXPECT_EQ(after->outcome.hash, hash);
}

// Whether an artifact applies is judged by the exchange's clock, read at the
// start of every cycle: a computer clock two hours off either way neither
// trades a day early nor skips the day.
TEST(EngineChain, TheEffectiveDateIsJudgedByTheExchangeClock) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const auto midnight = kelvro_base::CalendarDate::from_ymd(2026, 5, 5).midnight();
  struct Row {
    const char* name;
    kelvro_core::TimePoint local;
    // Added to the local time to get the exchange's time. An empty value counts as zero, so the
    // local clock then decides alone.
    std::optional<milliseconds> offset;  // as the broker measured it
    PollOutcome::Kind want;
  };
  // The pairs use the same local time with and without an offset. 23:00 plus two hours is 01:00 on
  // the effective day and executes, while 01:00 minus two hours is 23:00 the day before and waits.
  // The last two rows land half a second on either side of midnight.
  const Row rows[] = {
      {"exchange already on the day", midnight - hours(1), hours(2), PollOutcome::Kind::Executed},
      {"no offset measured", midnight - hours(1), std::nullopt, PollOutcome::Kind::Idle},
      {"exchange still on the day before", midnight + hours(1), -hours(2),
       PollOutcome::Kind::Idle},
      {"no offset measured, on the day", midnight + hours(1), std::nullopt,
       PollOutcome::Kind::Executed},
      {"seconds ahead, past midnight", midnight - milliseconds(1500), milliseconds(2000),
       PollOutcome::Kind::Executed},
      {"seconds behind, not yet midnight", midnight + milliseconds(1500), milliseconds(-2000),
       PollOutcome::Kind::Idle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    const std::string hash = rig.serve({.as_of = "2026-05-04", .effective_from = "2026-05-05"});
    auto& engine = rig.open();
    rig.broker->clock_offset = row.offset;
    EXPECT_EQ(engine.clock_offset(), row.offset);
    EXPECT_EQ(engine.exchange_time(row.local), row.local + row.offset.value_or(milliseconds(0)));
    auto r = engine.run_cycle(row.local);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome.kind, row.want);
    // One reading per cycle, also when the cycle ends as Idle: the clock is needed to decide that
    // the artifact is not yet due.
    EXPECT_EQ(rig.broker->clock_syncs, 1u);
    if (row.want == PollOutcome::Kind::Idle) {
      EXPECT_TRUE(rig.broker->calls.empty());
      EXPECT_TRUE(rig.events().empty());
    } else {
      EXPECT_EQ(r->outcome.hash, hash);
    }
  }
}

// The clock is read before anything else the cycle asks of the broker, the
// recovery of an unconfirmed run included.
TEST(EngineChain, TheClockIsReadFirstInEveryCycle) {
  EngineRig rig;
  rig.serve({});
  auto& engine = rig.open();
  std::vector<std::size_t> syncs_at_call;
  // Notes, at each broker call, how many clock readings had been made by then. A call that came
  // before the reading would record a number one too low.
  rig.broker->before_call = [&](const std::string&) {
    syncs_at_call.push_back(rig.broker->clock_syncs);
  };
  // An unknown result leaves the run pending, which gives the next cycle something to recover and
  // so makes it ask the broker before it could look at any artifact's date.
  rig.broker->place_errors.push_back(BrokerError::of(BrokerError::Kind::OutcomeUnknown, "x"));
  ASSERT_FALSE(engine.run_cycle(kNow).has_value());
  ASSERT_EQ(engine.pending().size(), 1u);
  ASSERT_FALSE(syncs_at_call.empty());
  for (std::size_t n : syncs_at_call) EXPECT_EQ(n, 1u);
  syncs_at_call.clear();
  (void)engine.run_cycle(kNow + std::chrono::minutes(5));
  ASSERT_FALSE(syncs_at_call.empty()) << "the recovery pass asks the broker";
  // The counter runs on across cycles, so 2 means the second cycle took its own reading before its
  // first call and did not rely on the earlier one.
  for (std::size_t n : syncs_at_call) EXPECT_EQ(n, 2u);
}

// The new artifact names h1, the current anchor, as its predecessor, so the chain is in order and
// only the date can refuse it. The limit is the last executed effective date: May 3 is rejected
// against May 4, and May 4 itself passes.
TEST(EngineChain, RollbackGuard) {
  struct Row {
    const char* name;
    std::string effective;
    PollOutcome::Kind kind;
  };
  const std::vector<Row> rows = {
      {"earlier than the last executed date", "2026-05-03", PollOutcome::Kind::ArtifactInvalid},
      {"the same date passes", "2026-05-04", PollOutcome::Kind::Executed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    const std::string h1 = rig.serve({});
    auto& engine = rig.open();
    ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::Executed);
    rig.serve({.as_of = row.effective,
               .effective_from = row.effective,
               .holdings = {{"MSFT", "1"}},
               .prev = h1});
    auto r = engine.run_cycle(kNow + std::chrono::hours(1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome.kind, row.kind);
    if (row.kind == PollOutcome::Kind::ArtifactInvalid) {
      const auto e = VerifyError::rollback(kelvro_base::CalendarDate::from_ymd(2026, 5, 3),
                                           kelvro_base::CalendarDate::from_ymd(2026, 5, 4));
      EXPECT_EQ(r->outcome.verify_error, e);
      ASSERT_TRUE(engine.alarm().has_value());
      EXPECT_EQ(engine.alarm()->message,
                "effective_from 2026-05-03가 마지막 실행일 2026-05-04보다 과거임 — 롤백 거부 (A6)");
    }
  }
}

// The fault lies in the journal, not in what the server sent, so the cycle ends with an error of
// kind Verify and not with an ArtifactInvalid outcome. It must stop there, since no chain can be
// checked against an unreadable anchor.
TEST(EngineChain, UnreadableStoredAnchorEndsTheCycleWithAVerifyError) {
  EngineRig rig;
  rig.serve({});
  auto& engine = rig.open();
  rig.exec(
      "INSERT INTO strategy_chain_anchor (strategy_id, artifact_hash) VALUES ('balanced', "
      "'garbage')");
  auto r = engine.run_cycle(kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Verify);
  EXPECT_EQ(r.error().display(), "아티팩트 검증: prev_artifact_hash 형식 오류: garbage");
  EXPECT_TRUE(rig.broker->calls.empty());
}

// ---- portfolio ----

TEST(EnginePortfolio, AccountPositionsAndBalance) {
  EngineRig rig;
  auto& engine = rig.open();
  // Set after the engine is open, which works because the portfolio is asked of the broker when it
  // is requested.
  rig.broker->positions_result = std::vector<Position>{{"AAPL", dec("2"), dec("400"), false}};
  auto p = engine.portfolio();
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->account, test_account());
  ASSERT_EQ(p->positions.size(), 1u);
  EXPECT_EQ(p->balance.currency, "USD");
  EXPECT_EQ(rig.broker->calls, (std::vector<std::string>{"positions", "balance"}));
}

// Each step of the query can end it: the lookup of the bound account, then the positions, then the
// balance. The account row is deleted under an open engine, so the first case also shows that the
// binding is read from the journal at the time of the query.
TEST(EnginePortfolio, Errors) {
  struct Row {
    const char* name;
    std::function<void(EngineRig&)> script;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"no bound account", [](EngineRig& r) { r.exec("DELETE FROM account_masked"); },
       "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능 (P3)"},
      {"positions fail",
       [](EngineRig& r) {
         r.broker->positions_result =
             kelvro_base::fail(err(BrokerError::Kind::PositionsFailed, "x"));
       },
       "브로커: 브로커 포지션 조회 실패: x"},
      {"balance fails",
       [](EngineRig& r) {
         r.broker->balance_result = kelvro_base::fail(err(BrokerError::Kind::BalanceFailed, "y"));
       },
       "브로커: 브로커 잔액 조회 실패: y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    auto& engine = rig.open();
    row.script(rig);
    auto p = engine.portfolio();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().display(), row.text);
  }
}

}  // namespace

// ---- what the shell changes between cycles ----

TEST(EngineStrategy, AnArtifactOfAnotherStrategyIsRefusedBeforeAnythingIsJournaled) {
  EngineRig rig;
  // A genuine, correctly signed artifact, but of a strategy nobody asked for.
  rig.source->current = signed_artifact({.strategy_id = "growth"});
  // The strategy the source asks for is the one the artifact must carry. The signature cannot
  // catch this case, because it is valid for the strategy named in the document.
  rig.source->strategy_id = "balanced";
  auto& engine = rig.open();
  auto r = engine.run_cycle(kNow);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::ArtifactInvalid);
  // The requested strategy comes first and the one found in the artifact second; both have to
  // appear in the text shown to the user.
  EXPECT_EQ(r->outcome.verify_error, VerifyError::strategy_mismatch("balanced", "growth"));
  const std::string text = r->outcome.verify_error.display();
  EXPECT_NE(text.find("balanced"), std::string::npos) << text;
  EXPECT_NE(text.find("growth"), std::string::npos) << text;
  ASSERT_TRUE(engine.alarm().has_value());
  EXPECT_EQ(engine.alarm()->kind, AlarmKind::ArtifactInvalid);
  EXPECT_EQ(engine.alarm()->message, text);
  EXPECT_EQ(rig.broker->count("prepare"), 0u);
  EXPECT_EQ(rig.broker->count("place_orders"), 0u);
  EXPECT_TRUE(rig.events().empty());
  // Neither strategy may gain an anchor. One for growth would record a run that never happened,
  // and one for balanced would break the chain of its real artifacts.
  EXPECT_EQ(rig.anchor("growth"), std::nullopt);
  EXPECT_EQ(rig.anchor("balanced"), std::nullopt);
}

// The same artifact is refused and then accepted at the same instant, with only the strategy
// changed in between. This also shows that a refusal leaves nothing in the journal that would
// block a later execution.
TEST(EngineStrategy, SetStrategyChangesWhatTheNextCycleAccepts) {
  EngineRig rig;
  rig.source->current = signed_artifact({.strategy_id = "growth"});
  auto& engine = rig.open();
  EXPECT_EQ(engine.strategy_id(), "balanced");
  ASSERT_EQ(engine.run_cycle(kNow)->outcome.kind, PollOutcome::Kind::ArtifactInvalid);

  engine.set_strategy("growth");
  EXPECT_EQ(engine.strategy_id(), "growth");
  EXPECT_EQ(rig.source->strategy_id, "growth") << "the source asks for the new strategy";
  auto r = engine.run_cycle(kNow);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  EXPECT_EQ(rig.anchor("growth"), hash_of(*rig.source->current));
}

// The cap is passed on to the broker, and an empty value removes the limit instead of setting it
// to zero.
TEST(EngineBudgetCap, SetBudgetCapReachesTheBroker) {
  EngineRig rig;
  auto& engine = rig.open();
  EXPECT_EQ(engine.budget_cap(), std::nullopt);
  engine.set_budget_cap(dec("250.5"));
  ASSERT_TRUE(rig.broker->budget_cap.has_value());
  EXPECT_TRUE(rig.broker->budget_cap->identical(dec("250.5")));
  ASSERT_TRUE(engine.budget_cap().has_value());
  engine.set_budget_cap(std::nullopt);
  EXPECT_EQ(rig.broker->budget_cap, std::nullopt);
}
