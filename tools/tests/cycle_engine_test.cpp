// End to end with the real libraries in this process: the engine, the OKX
// broker over the real HTTP transport and the signal client, against both
// simulators on loopback. The clock of a cycle is passed in, and the
// broker's pauses are zero.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/tests/cycle_support.hpp"

namespace cycle_e2e {
namespace {

using kelvro_core::AlarmKind;
using kelvro_core::CoreError;
using kelvro_core::PollOutcome;
using Kind = PollOutcome::Kind;
using std::chrono::hours;
using std::chrono::milliseconds;

// Noon UTC of a date.
kelvro_core::TimePoint noon(CalendarDate d) { return d.midnight() + hours(12); }

class CycleEngineE2e : public CycleE2e {
 protected:
  void publish_two_symbols(CalendarDate effective) {
    signal_->set_chain(kStrategy, {spec({{"AAPL", "0.6"}, {"MSFT", "0.4"}}, effective)});
  }
  std::size_t order_posts() const { return okx_->request_count("POST", kOrderPath); }
};

TEST_F(CycleEngineE2e, ArtifactNotYetEffectiveIsIdleUntilItsDay) {
  CalendarDate day = CalendarDate::from_ymd(2026, 4, 1);
  publish_two_symbols(day);
  auto core = open_engine();
  ASSERT_TRUE(core.has_value()) << core.error().display();

  auto early = core->run_cycle(noon(day.plus_days(-1)));
  ASSERT_TRUE(early.has_value()) << early.error().display();
  EXPECT_EQ(early->outcome.kind, Kind::Idle);
  EXPECT_FALSE(core->take_alarm().has_value());
  EXPECT_TRUE(core->store().intent_log_rows().value().empty());
  EXPECT_EQ(order_posts(), 0u);

  auto on_day = core->run_cycle(day.midnight());
  ASSERT_TRUE(on_day.has_value()) << on_day.error().display();
  EXPECT_EQ(on_day->outcome.kind, Kind::Executed);
  EXPECT_EQ(on_day->outcome.hash, signal_->latest(kStrategy)->hash);
  // 6000/100; then 4000/200 = 20 wanted, but the 4000 USDT left buy only
  // 4000 x 0.998 / 200 = 19.96 (within one size step: not underfunded).
  auto o = orders();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].sz.to_string(), "60");
  EXPECT_EQ(o[1].sz.to_string(), "19.96");
}

TEST_F(CycleEngineE2e, ArtifactSignedByAnotherKeyRaisesTheAlarmAndJournalsNothing) {
  CalendarDate day = CalendarDate::from_ymd(2026, 4, 1);
  publish_two_symbols(day);
  kelvro_signal_sim::Fault fault;
  fault.envelope = kelvro_signal_sim::EnvelopeFault::ForeignKey;
  signal_->set_fault("/v1/artifact/latest", fault);
  auto core = open_engine();
  ASSERT_TRUE(core.has_value());

  auto r = core->run_cycle(noon(day));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, Kind::ArtifactInvalid);
  EXPECT_EQ(r->outcome.verify_error.kind, kelvro_artifact::VerifyError::Kind::BadSignature);
  auto alarm = core->take_alarm();
  ASSERT_TRUE(alarm.has_value());
  EXPECT_EQ(alarm->kind, AlarmKind::ArtifactInvalid);
  EXPECT_EQ(alarm->message, r->outcome.verify_error.display());
  EXPECT_TRUE(core->store().intent_log_rows().value().empty());
  EXPECT_FALSE(core->store().chain_anchor().value().has_value());
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_EQ(okx_->request_count("GET", "/api/v5/account/balance"), 0u);
}

TEST_F(CycleEngineE2e, WhitelistRefusalInThePreflightNamesTheCodeAndJournalsNothing) {
  CalendarDate day = CalendarDate::from_ymd(2026, 4, 1);
  publish_two_symbols(day);
  okx_->script_fault({"GET", "/api/v5/account/balance", 1, kelvro_okx_sim::Fault::ip_refused()});
  auto core = open_engine();
  ASSERT_TRUE(core.has_value());

  auto r = core->run_cycle(noon(day));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, Kind::BrokerUnavailable);
  EXPECT_NE(r->outcome.message.find("50110"), std::string::npos) << r->outcome.message;
  EXPECT_TRUE(core->store().intent_log_rows().value().empty());
  EXPECT_EQ(order_posts(), 0u);

  // The allow-list fixed: the same artifact goes through on the next cycle.
  auto next = core->run_cycle(noon(day) + hours(1));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next->outcome.kind, Kind::Executed);
  EXPECT_EQ(order_posts(), 2u);
}

TEST_F(CycleEngineE2e, EveryOrderRefusedAbortsTheIntentAndTheNextCycleRetries) {
  CalendarDate day = CalendarDate::from_ymd(2026, 4, 1);
  publish_two_symbols(day);
  okx_->script_fault({"POST", kOrderPath, 2, kelvro_okx_sim::Fault::insufficient_balance()});
  auto core = open_engine();
  ASSERT_TRUE(core.has_value());
  const std::string hash = signal_->latest(kStrategy)->hash;

  auto r = core->run_cycle(noon(day));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, Kind::OrdersNotSubmitted);
  const std::string& text = r->outcome.message;
  EXPECT_EQ(text.rfind("AAPL: ", 0), 0u) << text;
  EXPECT_NE(text.find("; MSFT: "), std::string::npos) << text;
  EXPECT_NE(text.find("51008"), std::string::npos) << text;
  auto alarm = core->take_alarm();
  ASSERT_TRUE(alarm.has_value());
  EXPECT_EQ(alarm->kind, AlarmKind::OrdersRejected);
  EXPECT_EQ(alarm->message, text);
  EXPECT_TRUE(core->pending().empty());
  auto aborts = core->store().intent_abort_rows().value();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].artifact_hash, hash);
  EXPECT_EQ(aborts[0].reason, text);
  EXPECT_TRUE(orders().empty());

  auto retry = core->run_cycle(noon(day) + hours(1));
  ASSERT_TRUE(retry.has_value()) << retry.error().display();
  EXPECT_EQ(retry->outcome.kind, Kind::Executed);
  EXPECT_EQ(orders().size(), 2u);
  auto rows = core->store().intent_log_rows().value();
  ASSERT_EQ(rows.size(), 3u);  // intent, intent again, reconciled
  EXPECT_EQ(rows[0].event, "INTENT");
  EXPECT_EQ(rows[1].event, "INTENT");
  EXPECT_EQ(rows[2].event, "RECONCILED");
}

TEST_F(CycleEngineE2e, OrderAnswersTimingOutLeaveTheRunPendingUntilReset) {
  CalendarDate day = utc_today().plus_days(-1);
  publish_two_symbols(day);
  // A cap of half the cash keeps every buy clear of the cash limit.
  const Decimal cap = D("5000");
  // Both orders reach the exchange (and fill there) but their answers come
  // too late for the client's time-out.
  okx_->script_fault(
      {"POST", kOrderPath, 2, kelvro_okx_sim::Fault::delay_answer(milliseconds(2500))});
  const std::string hash = signal_->latest(kStrategy)->hash;
  {
    // Generous enough for every other request on a loaded machine.
    auto core = open_engine(milliseconds(800), cap);
    ASSERT_TRUE(core.has_value());
    auto r = core->run_cycle(noon(day));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Broker) << r.error().display();
    EXPECT_EQ(core->pending(), std::vector<std::string>{hash});
    EXPECT_EQ(order_posts(), 2u);

    // Every later cycle is blocked; the recovery pass cannot confirm the run
    // (the broker never saw an answer for its orders) and nothing is sent.
    for (int i = 1; i <= 2; ++i) {
      auto blocked = core->run_cycle(noon(day) + hours(i));
      ASSERT_FALSE(blocked.has_value());
      EXPECT_EQ(blocked.error().kind(), CoreError::Kind::PendingIntents);
      EXPECT_EQ(order_posts(), 2u);
    }
  }

  // After a restart through the binary: still blocked, still nothing sent.
  auto blocked = cli_cycle({"--budget-cap", "5000"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(str_or_empty(blocked.json, "error"), CoreError::pending_intents().display());
  EXPECT_EQ(order_posts(), 2u);

  // The reset gives the run up; the artifact is traded again. The earlier
  // orders did fill, so the account is already at target: nothing to buy.
  auto reset = cli_cycle({"--budget-cap", "5000", "--reset-pending"});
  ASSERT_EQ(reset.exit_code, 0) << reset.out << reset.err;
  EXPECT_EQ(reset.json["reset"], 1);
  EXPECT_EQ(str_or_empty(reset.json, "outcome"), "executed");
  EXPECT_EQ(order_posts(), 2u);
  EXPECT_EQ(okx_->balance("XAAPL").avail, D("30"));
  EXPECT_EQ(okx_->balance("XMSFT").avail, D("10"));
}

TEST_F(CycleEngineE2e, RunLeftPendingWhileRunningIsReconciledOnceItsOrdersFill) {
  CalendarDate day = CalendarDate::from_ymd(2026, 4, 1);
  publish_two_symbols(day);
  // Orders stay open through every poll of the placement and both reads
  // of the confirmation.
  kelvro_okx_sim::FillProgress slow;
  slow.live_reads = 1000;
  okx_->set_fill_progress(slow);
  auto core = open_engine();
  ASSERT_TRUE(core.has_value());

  auto r = core->run_cycle(noon(day));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome.kind, Kind::VerifyMismatch);
  EXPECT_EQ(core->pending().size(), 1u);
  ASSERT_TRUE(core->take_alarm().has_value());

  // They fill later; the next cycle's recovery pass reads them again, finds
  // them filled and the holdings in place, and confirms the run.
  okx_->finish_all_orders();
  auto next = core->run_cycle(noon(day) + hours(1));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  ASSERT_TRUE(next->recovery.has_value());
  EXPECT_EQ(next->recovery->reconciled, std::vector<std::string>{signal_->latest(kStrategy)->hash});
  EXPECT_TRUE(next->recovery->still_pending.empty());
  EXPECT_EQ(next->outcome.kind, Kind::AlreadyExecuted);
  EXPECT_EQ(orders().size(), 2u);
}

}  // namespace
}  // namespace cycle_e2e
