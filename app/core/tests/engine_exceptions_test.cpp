// Exceptions thrown by the broker or the signal source in the middle of a
// cycle: the engine returns an error instead, back in Idle, with a run whose
// orders may have gone out left pending (and nothing else), so that the
// next cycle is blocked by that run and not by the state machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"

namespace {

using namespace engine_fakes;
using kelvro_core::CoreError;
using kelvro_core::CoreState;
using kelvro_core::PollOutcome;

// Plants one-shot exceptions in the scripted broker or signal source of an EngineRig, runs a cycle
// and checks what the engine reports against what the journal file holds. The hooks go in once the
// engine is open, so the fault meets a cycle or a portfolio read and not the opening. A further
// call with the fault spent then shows whether the engine executes, confirms the earlier run
// through its recovery pass, or refuses because that run is still pending. Counts of place_orders
// calls run through the cycle tests as the proof that no artifact is traded twice by accident.
const auto kNow = at_noon("2026-05-04");
const auto kLater = kNow + std::chrono::minutes(5);
// Compared as a whole, and the same for a bad_alloc, a runtime_error and a thrown int: the
// exception's own text, such as "injected", does not reach the message.
const std::string kInternalText =
    "엔진 내부 오류 — 이번 실행 중단 (주문이 나갔을 수 있는 실행은 미확인으로 남김)";

// Throws `what` the first time it is called with `op` (or with any op when
// `op` is empty), and never again.
std::function<void(const std::string&)> throw_once_at(std::string op, std::function<void()> what) {
  // Shared, because copying a std::function copies its closure: with a plain bool each copy of the
  // hook would be armed on its own and could throw again.
  auto armed = std::make_shared<bool>(true);
  return [op = std::move(op), what = std::move(what), armed](const std::string& called) {
    if (*armed && (op.empty() || called == op)) {
      *armed = false;
      // Leaves by exception, so the flag has to be cleared before this call; a statement after it
      // would not run.
      what();
    }
  };
}

void out_of_memory() { throw std::bad_alloc(); }
void runtime_fault() { throw std::runtime_error("injected"); }
// An int is not derived from std::exception, so a handler for that type alone would let it escape;
// the row that uses it expects the same Internal error as the others.
void odd_object() { throw 42; }

// Reads the log through its own connection, so the result is what reached the journal file and not
// the engine's view of it. Ordering by seq lets callers compare the vector as a history.
std::vector<std::string> events_of(EngineRig& rig, const std::string& hash) {
  SideConnection c(rig.journal_file());
  return c.column("SELECT event FROM intent_log WHERE artifact_hash = '" + hash + "' ORDER BY seq");
}

// Opens a second, short-lived store beside the running engine. EXPECT is used because ASSERT
// cannot return from a function with a result; after a failed open the empty list may match a row,
// but the failure is already recorded.
std::vector<std::string> journal_pending(EngineRig& rig) {
  auto store = kelvro_core::Store::open_for_account(rig.base_path(), test_account());
  EXPECT_TRUE(store.has_value());
  if (!store) return {};
  auto p = store->pending_intents();
  EXPECT_TRUE(p.has_value());
  return p ? *p : std::vector<std::string>{};
}

TEST(EngineExceptions, AnExceptionAnywhereInACycleEndsItInIdleWithThePendingRunsOfTheJournal) {
  struct Row {
    const char* name;
    std::function<void(EngineRig&)> plant;
    // True from the moment the INTENT row is written until a RECONCILED row follows it, so it goes
    // together with an events list of INTENT alone.
    bool pending;                     // the served artifact's run is pending afterwards
    std::vector<std::string> events;  // of the served artifact's hash
    // Counts calls, not orders: a placement that throws on entry still counts as 1.
    std::size_t place_calls;
    // The next cycle, with nothing thrown: an outcome (and whether its
    // recovery pass confirmed the run), or PendingIntents.
    std::optional<PollOutcome::Kind> next_outcome;
    bool next_confirms;
  };
  const std::vector<Row> rows = {
      {"the signal source throws (Poll)",
       [](EngineRig& r) {
         // before_fetch takes no argument while the hook wants an operation name; the empty op
         // matches whatever is passed, so an empty name will do.
         r.source->before_fetch = [f = throw_once_at("", out_of_memory)] { f(""); };
       },
       false,
       {},
       0,
       PollOutcome::Kind::Executed,
       false},
      {"the preflight throws (Poll)",
       [](EngineRig& r) { r.broker->before_call = throw_once_at("prepare", runtime_fault); },
       false,
       {},
       0,
       PollOutcome::Kind::Executed,
       false},
      {"the placement throws before any order (Execute)",
       [](EngineRig& r) { r.broker->before_call = throw_once_at("place_orders", out_of_memory); },
       true,
       {"INTENT"},
       1,
       std::nullopt,
       false},
      {"the placement throws after the first of two orders (Execute)",
       [](EngineRig& r) {
         // Fires after the first order, so the run is half placed. The recovery pass of the next
         // cycle cannot confirm it, unlike the rows below where placement finished and just the
         // reading of fills failed.
         auto f = throw_once_at("", out_of_memory);
         r.broker->after_order = [f](const std::string&, std::size_t) { f(""); };
       },
       true,
       {"INTENT"},
       1,
       std::nullopt,
       false},
      {"the fill read throws (Verify)",
       [](EngineRig& r) { r.broker->before_call = throw_once_at("read_fills", odd_object); },
       true,
       {"INTENT"},
       1,
       PollOutcome::Kind::AlreadyExecuted,
       true},
      {"the second fill read throws (Verify, retry)",
       [](EngineRig& r) {
         // The empty first answer makes the engine read the fills again. The counter goes to 1 on
         // that read and to 2 on the retry, which throws; reads from the third on pass, so the
         // next cycle can confirm the run.
         r.broker->fills_results.push_back(std::vector<Fill>{});
         auto reads = std::make_shared<int>(0);
         r.broker->before_call = [reads](const std::string& op) {
           if (op == "read_fills" && ++*reads == 2) throw std::bad_alloc();
         };
       },
       true,
       {"INTENT"},
       1,
       PollOutcome::Kind::AlreadyExecuted,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    const std::string hash = rig.serve({});
    auto& engine = rig.open();
    row.plant(rig);

    auto r = engine.run_cycle(kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
    EXPECT_EQ(r.error().display(), kInternalText);
    EXPECT_EQ(engine.state(), CoreState::Idle);
    const std::vector<std::string> expected_pending =
        row.pending ? std::vector<std::string>{hash} : std::vector<std::string>{};
    // Both views must agree: the list in memory blocks the next cycle, and the journal is what a
    // newly opened engine would load.
    EXPECT_EQ(engine.pending(), expected_pending);
    EXPECT_EQ(journal_pending(rig), expected_pending);
    EXPECT_EQ(events_of(rig, hash), row.events);
    EXPECT_EQ(rig.broker->count("place_orders"), row.place_calls);

    auto next = engine.run_cycle(kLater);
    EXPECT_EQ(engine.state(), CoreState::Idle);
    if (row.next_outcome) {
      ASSERT_TRUE(next.has_value()) << next.error().display();
      EXPECT_EQ(next->outcome.kind, *row.next_outcome);
      EXPECT_EQ(next->recovery.has_value(), row.next_confirms);
      if (row.next_confirms) {
        EXPECT_EQ(next->recovery->reconciled, std::vector<std::string>{hash});
      }
      EXPECT_TRUE(engine.pending().empty());
      // Holds for both kinds of row: either this cycle wrote the two events itself, or the INTENT
      // is from the failed cycle and the recovery pass added RECONCILED.
      EXPECT_EQ(events_of(rig, hash), (std::vector<std::string>{"INTENT", "RECONCILED"}));
    } else {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().kind(), CoreError::Kind::PendingIntents) << next.error().display();
      EXPECT_EQ(engine.pending(), expected_pending);
    }
    // A row that failed before placement has 0 calls and gets its one call from the second cycle,
    // max(0, 1) = 1; a row that had already called stays at 1.
    EXPECT_EQ(rig.broker->count("place_orders"), std::max<std::size_t>(row.place_calls, 1))
        << "nothing traded twice";
  }
}

// The run left pending by a placement that threw is handled like any other
// unconfirmed run: it blocks, and the user's reset lets the artifact run
// again.
TEST(EngineExceptions, ARunLeftPendingByAThrowingPlacementBlocksUntilTheResetThenCyclesGoOn) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto& engine = rig.open();
  auto f = throw_once_at("", out_of_memory);
  rig.broker->after_order = [f](const std::string&, std::size_t) { f(""); };
  ASSERT_FALSE(engine.run_cycle(kNow).has_value());

  for (int i = 0; i < 2; ++i) {
    auto r = engine.run_cycle(kLater + std::chrono::minutes(i));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents) << r.error().display();
    EXPECT_EQ(engine.state(), CoreState::Idle);
  }
  // The one fetch belongs to the failed cycle; the two blocked cycles stop before they reach the
  // source.
  EXPECT_EQ(rig.source->fetches, 1u) << "nothing fetched while blocked";
  EXPECT_EQ(rig.broker->count("place_orders"), 1u);

  auto reset = engine.abandon_pending(kLater);
  ASSERT_TRUE(reset.has_value()) << reset.error().display();
  // The number of runs given up, here the single pending one.
  EXPECT_EQ(*reset, 1u);
  EXPECT_TRUE(engine.pending().empty());
  EXPECT_EQ(rig.abort_reasons(), std::vector<std::string>{std::string(kelvro_core::kResetReason)});

  auto again = engine.run_cycle(kLater + std::chrono::minutes(10));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->outcome.kind, PollOutcome::Kind::Executed);
  auto after = engine.run_cycle(kLater + std::chrono::minutes(15));
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(after->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
  EXPECT_EQ(rig.broker->count("place_orders"), 2u);
  // The reset does not remove the first INTENT; the abort is recorded apart from this log. The
  // second INTENT and the RECONCILED come from the repeated run, which is also why place_orders
  // stands at 2.
  EXPECT_EQ(events_of(rig, hash), (std::vector<std::string>{"INTENT", "INTENT", "RECONCILED"}));
}

// The recovery pass ends on an exception as it ends on an error: quietly,
// the cycle going on to be blocked by the run it could not confirm.
TEST(EngineExceptions, AnExceptionInTheRecoveryPassEndsOnlyThePass) {
  for (const char* op : {"positions", "read_fills"}) {
    SCOPED_TRACE(op);
    EngineRig rig;
    const std::string hash = rig.serve({});
    auto& engine = rig.open();
    // The fake keeps the orders and then reports an unknown outcome, so they exist at the broker
    // and a later recovery pass has something to confirm.
    rig.broker->place_records_before_error = true;
    rig.broker->place_errors.push_back(BrokerError::of(BrokerError::Kind::OutcomeUnknown, "x"));
    ASSERT_FALSE(engine.run_cycle(kNow).has_value());
    ASSERT_EQ(engine.pending(), std::vector<std::string>{hash});

    // Planted after the first cycle, so that the single throw is left for the recovery pass of the
    // next one.
    rig.broker->before_call = throw_once_at(op, out_of_memory);
    auto blocked = engine.run_cycle(kLater);
    ASSERT_FALSE(blocked.has_value());
    // PendingIntents and not Internal: the exception was absorbed inside the pass, and the cycle
    // went on to its ordinary check for pending runs.
    EXPECT_EQ(blocked.error().kind(), CoreError::Kind::PendingIntents) << blocked.error().display();
    EXPECT_EQ(engine.state(), CoreState::Idle);
    EXPECT_EQ(engine.pending(), std::vector<std::string>{hash});

    auto r = engine.run_cycle(kLater + std::chrono::minutes(5));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->recovery.has_value());
    // With the hook spent the same pass succeeds, and the artifact then counts as executed without
    // a second placement.
    EXPECT_EQ(r->recovery->reconciled, std::vector<std::string>{hash});
    EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
    EXPECT_EQ(rig.broker->count("place_orders"), 1u);
  }
}

TEST(EngineExceptions, APortfolioReadThatThrowsIsAnErrorAndTheNextOneWorks) {
  for (const char* op : {"positions", "balance"}) {
    SCOPED_TRACE(op);
    EngineRig rig;
    rig.serve({});
    auto& engine = rig.open();
    rig.broker->before_call = throw_once_at(op, runtime_fault);
    auto p = engine.portfolio();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), CoreError::Kind::Internal);
    EXPECT_EQ(engine.state(), CoreState::Idle);
    // The hook is spent, so this read goes through; the cycle below shows that the failed read
    // left nothing behind that would block trading.
    EXPECT_TRUE(engine.portfolio().has_value());
    auto r = engine.run_cycle(kNow);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  }
}

}  // namespace
