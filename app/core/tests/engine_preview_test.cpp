// The preview of a cycle against a scripted broker and source over a real
// journal: it reaches the same verdict a cycle would, and it leaves the
// journal, the state machine, the pending list and the alarm as they were.
#include <gtest/gtest.h>

// Artifact documents are written with designated initializers naming only the
// members that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <functional>
#include <new>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"

namespace {

using namespace engine_fakes;
using kelvro_artifact::VerifyError;
using kelvro_core::CoreError;
using kelvro_core::CoreState;
using kelvro_core::PollOutcome;

// Compares what preview() reports with what run_cycle() does, using an EngineRig whose broker and
// source are scripts that count their calls. The table test sets a scene, takes a snapshot through
// look(), calls preview() and expects an equal snapshot afterwards, so whatever the scene itself
// changed is already in the baseline. The call counters then show how far the preview went:
// blocked before the fetch, stopped after it, or on to plan_orders. The later tests run a real
// cycle after the preview on the same engine, to show that the preview neither used up the
// artifact nor raised the alarm early.
const auto kNow = at_noon("2026-05-04");

// Everything a preview must leave alone.
struct Untouched {
  std::vector<std::string> events;
  std::vector<std::string> aborts;
  std::optional<std::string> anchor;
  std::optional<std::string> single_anchor;
  std::vector<std::string> pending;
  // The state, the pending list and the alarm are read from the engine, while the events, aborts
  // and anchors come from the rig, so a change on either side shows up.
  CoreState state;
  std::optional<kelvro_core::Alarm> alarm;
  // The defaulted comparison covers all members, so a field added here is compared without further
  // code, provided look() fills it.
  friend bool operator==(const Untouched&, const Untouched&) = default;
};

// The initializers must follow the declaration order of Untouched. Events, aborts and pending
// share one type, so swapping two of them would still compile.
Untouched look(EngineRig& rig) {
  return {rig.events(),           rig.abort_reasons(),    rig.anchor("balanced"),
          rig.single_anchor(),    rig.engine().pending(), rig.engine().state(),
          rig.engine().alarm()};
}

// plan_orders is left out on purpose: a preview may call it, and the table checks its count
// separately through plan_calls.
std::size_t trading_calls(const BrokerScript& b) {
  return b.count("prepare") + b.count("place_orders") + b.count("read_fills");
}

// A row sets either outcome or error, not both. The message is compared only for ArtifactInvalid
// and BrokerUnavailable, so the empty text in other rows asserts nothing.
struct PreviewRow {
  const char* name;
  // Sets the scene: serves an artifact, runs earlier cycles, scripts faults.
  std::function<void(EngineRig&)> scene;
  // Also fixes the expected number of fetches: a blocked preview adds none, any other adds exactly
  // one.
  bool blocked;
  std::optional<PollOutcome::Kind> outcome;  // else an error
  std::optional<CoreError::Kind> error;
  std::string message;  // outcome message, verify error or error display
  bool has_plan;
  // Total plan_orders calls on the broker, including those of the scene. The scenes that run a
  // cycle still expect 0, because a cycle does not go through plan_orders.
  std::size_t plan_calls;
  std::optional<std::string> effective_from;
};

TEST(EnginePreview, ReachesTheCyclesVerdictAndChangesNothing) {
  const auto planning_fails = [](EngineRig& r) {
    r.serve({});
    r.open();
    // The failure is queued after open(), since opening gives the rig a fresh broker script. The
    // row expects this text behind a prefix that names the failure kind.
    r.broker->plan_results.push_back(kelvro_base::fail(
        BrokerError::of(BrokerError::Kind::NotSubmitted, "거래할 수 없는 종목이 있어")));
  };
  const std::vector<PreviewRow> rows = {
      {"a new artifact: the orders", [](EngineRig& r) {
         r.serve({});
         r.open();
       }, false,
       PollOutcome::Kind::Executed, std::nullopt, "", true, 1, "2026-05-04"},
      {"no artifact", [](EngineRig& r) { r.open(); }, false, PollOutcome::Kind::Idle,
       std::nullopt, "", false, 0, std::nullopt},
      {"not yet effective: idle, with the date",
       [](EngineRig& r) {
         // Effective three days after kNow, so the preview reports Idle but still names
         // 2026-05-07, and the broker is not asked for a plan.
         r.serve({.as_of = "2026-05-06", .effective_from = "2026-05-07"});
         r.open();
       },
       false, PollOutcome::Kind::Idle, std::nullopt, "", false, 0, "2026-05-07"},
      {"weights that do not add up",
       [](EngineRig& r) {
         // The only weight is 0.5, so the sum is 0.5 instead of 1 and the expected error is built
         // from that same number.
         r.serve({.holdings = {{"AAPL", "0.5"}}});
         r.open();
       },
       false, PollOutcome::Kind::ArtifactInvalid, std::nullopt,
       VerifyError::weight_sum(dec("0.5")).display(), false, 0, std::nullopt},
      {"another strategy's artifact",
       [](EngineRig& r) {
         r.serve({});
         r.open();
         // The artifact was served for "balanced"; changing the source's id afterwards makes the
         // two disagree, with "growth" as the first argument of the expected error.
         r.source->strategy_id = "growth";
       },
       false, PollOutcome::Kind::ArtifactInvalid, std::nullopt,
       VerifyError::strategy_mismatch("growth", "balanced").display(), false, 0, std::nullopt},
      {"source down",
       [](EngineRig& r) {
         r.open();
         r.source->next.push_back(
             kelvro_base::fail(kelvro_core::SourceError::unavailable("연결 실패")));
       },
       false, PollOutcome::Kind::SourceUnavailable, std::nullopt, "", false, 0, std::nullopt},
      {"the broker refuses to plan", planning_fails, false, PollOutcome::Kind::BrokerUnavailable,
       std::nullopt, "주문 준비 실패(주문 미접수): 거래할 수 없는 종목이 있어", false, 1, "2026-05-04"},
      {"already executed",
       [](EngineRig& r) {
         r.serve({});
         // A failed assertion here leaves only the lambda; the loop notices it through
         // HasFatalFailure().
         ASSERT_TRUE(r.open().run_cycle(kNow));
       },
       false, PollOutcome::Kind::AlreadyExecuted, std::nullopt, "", false, 0, std::nullopt},
      {"an unconfirmed run blocks it",
       [](EngineRig& r) {
         r.serve({});
         r.open();
         // With an unknown outcome the run can be neither confirmed nor aborted, so it stays
         // pending and the preview must stop before fetching.
         r.broker->place_errors.push_back(
             BrokerError::of(BrokerError::Kind::OutcomeUnknown, "시간 초과"));
         ASSERT_FALSE(r.engine().run_cycle(kNow));
         ASSERT_EQ(r.engine().pending().size(), 1u);
       },
       true, PollOutcome::Kind::Idle, std::nullopt, "", false, 0, std::nullopt},
      {"an exception while planning",
       [](EngineRig& r) {
         r.serve({});
         r.open();
         r.broker->before_call = [](const std::string& op) {
           // Thrown from inside the broker call, so preview() has to turn it into an Internal
           // error. The expected count of 1 shows that the call is recorded even though it throws.
           if (op == "plan_orders") throw std::bad_alloc();
         };
       },
       false, std::nullopt, CoreError::Kind::Internal, "", false, 1, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    row.scene(rig);
    if (::testing::Test::HasFatalFailure()) return;
    // Scenes may already have fetched. After the "already executed" scene the count is 1, so the
    // check below expects 2.
    const std::size_t fetches = rig.source->fetches;
    const std::size_t trading = trading_calls(*rig.broker);
    const Untouched before = look(rig);

    auto p = rig.engine().preview(kNow);

    // Checked before the error branch, so the row that throws must leave everything unchanged too.
    EXPECT_EQ(look(rig), before);
    EXPECT_EQ(trading_calls(*rig.broker), trading) << "a preview never prepares or trades";
    EXPECT_EQ(rig.broker->count("plan_orders"), row.plan_calls);
    EXPECT_EQ(rig.source->fetches, fetches + (row.blocked ? 0 : 1));
    if (row.error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), *row.error);
      // The result holds no value here, and the checks below dereference it.
      continue;
    }
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->blocked, row.blocked);
    EXPECT_EQ(p->outcome.kind, *row.outcome);
    // The text sits in a different member depending on the kind: verify_error for an invalid
    // artifact, message for a broker failure.
    switch (p->outcome.kind) {
      case PollOutcome::Kind::ArtifactInvalid:
        EXPECT_EQ(p->outcome.verify_error.display(), row.message);
        break;
      case PollOutcome::Kind::BrokerUnavailable:
        EXPECT_EQ(p->outcome.message, row.message);
        break;
      default:
        break;
    }
    EXPECT_EQ(p->plan.has_value(), row.has_plan);
    EXPECT_EQ(p->effective_from ? std::optional(p->effective_from->to_string()) : std::nullopt,
              row.effective_from);
  }
}

// The preview asks for the targets the cycle would trade (dropped symbols
// sold out), and the cycle that follows still runs, trades and anchors.
TEST(EnginePreview, PlansTheCyclesTargetsAndTheCycleStillRuns) {
  EngineRig rig;
  // An earlier artifact holding TSLA is executed first, so that the next one, which does not list
  // TSLA, has something to sell out.
  const std::string first = rig.serve({.as_of = "2026-02-01", .effective_from = "2026-02-02",
                                        .holdings = {{"AAPL", "0.5"}, {"TSLA", "0.5"}}});
  ASSERT_TRUE(rig.open().run_cycle(at_noon("2026-02-02")));
  const std::string hash = rig.serve({.prev = first});
  kelvro_brokers::OrderPlan plan;
  plan.equity = dec("100");
  // Two TSLA at 25 make 50, half of the equity of 100. The scripted plan only has to come back
  // through the preview unchanged.
  plan.orders.push_back({"sell", "TSLA", "XTSLA-USDT", dec("2"), dec("25"), dec("50")});
  rig.broker->plan_results.push_back(plan);

  auto p = rig.engine().preview(kNow);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_TRUE(p->plan);
  EXPECT_EQ(p->hash, hash);
  EXPECT_EQ(p->outcome.hash, hash);
  ASSERT_EQ(p->plan->orders.size(), 1u);
  EXPECT_EQ(p->plan->orders[0].symbol, "TSLA");
  ASSERT_EQ(rig.broker->planned.size(), 1u);
  // TSLA is absent from the new artifact but appears with weight 0, which is how a dropped symbol
  // becomes a sale.
  EXPECT_EQ(rig.broker->planned[0], intents({{"AAPL", "0.5"}, {"MSFT", "0.5"}, {"TSLA", "0"}}));

  auto r = rig.engine().run_cycle(kNow);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  // One placement belongs to the February run and one to this cycle; a third would mean that the
  // preview had traded.
  ASSERT_EQ(rig.broker->placed.size(), 2u);
  // The cycle must place exactly the targets that the preview had planned.
  EXPECT_EQ(rig.broker->placed[1].second, rig.broker->planned[0]);
  EXPECT_EQ(rig.anchor("balanced"), hash);
}

// An invalid artifact raises the alarm when a cycle meets it, never when
// the preview does.
TEST(EnginePreview, AnInvalidArtifactRaisesNoAlarm) {
  EngineRig rig;
  rig.serve({.holdings = {{"AAPL", "0.7"}}});
  auto& engine = rig.open();
  // The preview has to come before the cycle, because the cycle raises the alarm and would hide a
  // preview that did so too.
  auto p = engine.preview(kNow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->outcome.kind, PollOutcome::Kind::ArtifactInvalid);
  EXPECT_FALSE(engine.alarm());
  // An invalid artifact is an outcome and not an error, so the cycle still returns a value.
  ASSERT_TRUE(engine.run_cycle(kNow));
  EXPECT_TRUE(engine.alarm());
}

}  // namespace
