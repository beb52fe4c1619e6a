// The engine writes the run history as a run goes: the artifact it works on,
// each order before it is sent and what the exchange reports on it; a run
// cut short keeps what was known and its orders' fills are completed later.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"

namespace {

using namespace engine_fakes;
using kelvro_core::CoreError;
using kelvro_core::PollOutcome;
using kelvro_core::RunRecord;

const auto kNow = at_noon("2026-05-04");

std::vector<RunRecord> history(kelvro_core::KelvroCore& engine) {
  auto runs = engine.store().run_history(50);
  EXPECT_TRUE(runs) << runs.error().display();
  return runs ? *runs : std::vector<RunRecord>{};
}

kelvro_brokers::OrderReport filled(const std::string& cl, const char* qty, const char* px,
                                   const char* fee, const char* ccy) {
  kelvro_brokers::OrderReport r;
  r.client_order_id = cl;
  r.state = "filled";
  r.filled_quantity = dec(qty);
  r.average_price = dec(px);
  r.fee = dec(fee);
  r.fee_currency = ccy;
  return r;
}

TEST(EngineHistory, AnExecutedRunRecordsItsArtifactAndEveryOrder) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto& engine = rig.open();
  auto id = engine.begin_recorded_run("manual", kNow);
  ASSERT_TRUE(id) << id.error().display();
  auto r = engine.run_cycle(kNow);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
  ASSERT_TRUE(engine.finish_recorded_run("executed", std::nullopt, hash, kNow));

  auto runs = history(engine);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, *id);
  EXPECT_EQ(runs[0].trigger, "manual");
  EXPECT_EQ(runs[0].artifact_hash, hash);
  EXPECT_EQ(runs[0].effective_from, "2026-05-04");
  EXPECT_EQ(runs[0].outcome, "executed");
  EXPECT_EQ(runs[0].started_at, "2026-05-04T12:00:00Z");
  EXPECT_EQ(runs[0].finished_at, "2026-05-04T12:00:00Z");
  ASSERT_EQ(runs[0].orders.size(), 2u);
  EXPECT_EQ(runs[0].orders[0].symbol, "AAPL");
  EXPECT_EQ(runs[0].orders[0].side, "buy");
  EXPECT_EQ(runs[0].orders[0].inst_id, "XAAPL-USDT");
  EXPECT_EQ(runs[0].orders[0].client_order_id, client_order_id(hash, 0));
  EXPECT_EQ(runs[0].orders[0].state, "live");
  EXPECT_EQ(runs[0].orders[1].symbol, "MSFT");

  // A second finish has no record to close.
  ASSERT_TRUE(engine.finish_recorded_run("idle", std::nullopt, std::nullopt, kNow));
  EXPECT_EQ(history(engine)[0].outcome, "executed");
}

TEST(EngineHistory, CyclesWithoutARecordWriteNoHistory) {
  EngineRig rig;
  rig.serve({});
  auto& engine = rig.open();
  ASSERT_TRUE(engine.run_cycle(kNow));
  EXPECT_TRUE(history(engine).empty());
  EXPECT_EQ(rig.broker->count("order_report"), 0u);
}

TEST(EngineHistory, ABrokerThatThrowsBetweenOrdersLeavesTheFirstOrderAndTheNextCycleCompletesIt) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto& engine = rig.open();
  rig.broker->after_order = [](const std::string&, std::size_t index) {
    if (index == 1) throw std::runtime_error("connection lost in the middle of the run");
  };
  ASSERT_TRUE(engine.begin_recorded_run("auto", kNow));
  auto r = engine.run_cycle(kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
  ASSERT_TRUE(engine.finish_recorded_run("error", r.error().display(), std::nullopt, kNow));

  auto runs = history(engine);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, "error");
  EXPECT_EQ(runs[0].artifact_hash, hash);
  ASSERT_EQ(runs[0].orders.size(), 2u);
  EXPECT_EQ(runs[0].orders[0].state, "live");
  EXPECT_EQ(runs[0].orders[1].state, "sent");  // sent, never answered

  // The exchange now knows both; the next cycle fills in what they did,
  // before its recovery pass looks at the run.
  const std::string c0 = client_order_id(hash, 0);
  const std::string c1 = client_order_id(hash, 1);
  rig.broker->after_order = nullptr;
  rig.broker->order_reports[c0] = filled(c0, "2.5", "200", "-0.0025", "XAAPL");
  rig.broker->order_reports[c1] = filled(c1, "1.25", "400", "-0.00125", "XMSFT");
  const std::size_t before = rig.broker->calls.size();
  (void)engine.run_cycle(kNow + std::chrono::minutes(5));
  ASSERT_GE(rig.broker->calls.size(), before + 2);
  EXPECT_EQ(rig.broker->calls[before], "order_report");
  EXPECT_EQ(rig.broker->calls[before + 1], "order_report");
  runs = history(engine);
  ASSERT_EQ(runs[0].orders.size(), 2u);
  EXPECT_EQ(runs[0].orders[0].state, "filled");
  EXPECT_EQ(runs[0].orders[0].filled_quantity, "2.5");
  EXPECT_EQ(runs[0].orders[0].average_price, "200");
  EXPECT_EQ(runs[0].orders[0].fee, "-0.0025");
  EXPECT_EQ(runs[0].orders[0].fee_currency, "XAAPL");
  EXPECT_EQ(runs[0].orders[1].state, "filled");
  EXPECT_EQ(runs[0].orders[1].fee_currency, "XMSFT");
  EXPECT_EQ(rig.broker->count("order_report"), 2u);

  // Nothing is open any more: a further cycle asks the exchange nothing.
  (void)engine.run_cycle(kNow + std::chrono::minutes(10));
  EXPECT_EQ(rig.broker->count("order_report"), 2u);
}

TEST(EngineHistory, AnOrderTheExchangeCannotReportStaysOpenAndAFailedReadCostsNothing) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto& engine = rig.open();
  rig.broker->after_order = [](const std::string&, std::size_t) {
    throw std::runtime_error("stop");
  };
  ASSERT_TRUE(engine.begin_recorded_run("manual", kNow));
  ASSERT_FALSE(engine.run_cycle(kNow));
  ASSERT_TRUE(engine.finish_recorded_run("error", std::nullopt, std::nullopt, kNow));

  rig.broker->after_order = nullptr;
  // First no answer about it, then a read that throws: the order stays as
  // it was and the cycle goes on to its own checks.
  ASSERT_FALSE(engine.run_cycle(kNow + std::chrono::minutes(1)));
  rig.broker->before_call = [](const std::string& op) {
    if (op == "order_report") throw std::runtime_error("broken read");
  };
  auto r = engine.run_cycle(kNow + std::chrono::minutes(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
  auto runs = history(engine);
  ASSERT_EQ(runs[0].orders.size(), 1u);
  EXPECT_EQ(runs[0].orders[0].state, "sent");
  EXPECT_EQ(runs[0].orders[0].client_order_id, client_order_id(hash, 0));
}

TEST(EngineHistory, ARecordLeftOpenIsInterruptedWhenTheNextEngineOpens) {
  EngineRig rig;
  rig.serve({});
  {
    auto& engine = rig.open();
    ASSERT_TRUE(engine.begin_recorded_run("cli", kNow));
    ASSERT_TRUE(engine.run_cycle(kNow));
    // The program stops here, before it could close the record.
  }
  auto& engine = rig.open();
  auto runs = history(engine);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger, "cli");
  EXPECT_EQ(runs[0].outcome, std::string(kelvro_core::kRunInterrupted));
  EXPECT_EQ(runs[0].finished_at, std::nullopt);
  EXPECT_EQ(runs[0].orders.size(), 2u);
}

}  // namespace
