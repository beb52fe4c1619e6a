// Planning a run against the simulated exchange: the plan is the run's
// orders at the current book, the targets it leaves alone say why, the
// preflight's refusals are the plan's, and nothing is ordered or cached.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brokers/src/okx.hpp"
#include "brokers/tests/support/okx_support.hpp"
#include "sims/okx/src/okx_sim.hpp"

using namespace kelvro_brokers;
using namespace okx_test;
using kelvro_okx_sim::OkxSim;
using kelvro_okx_sim::TokenSpec;

namespace {

// Only place_orders takes a run hash; plan_orders works from the targets alone.
const std::string kRun = "sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Turns each order into one line of text, so a single comparison covers the fields, the number of
// orders and their sequence. fmt_decimal drops trailing zeros, which lets the expected strings
// ignore the scale a calculation left behind.
std::vector<std::string> summaries(const OrderPlan& plan) {
  std::vector<std::string> out;
  for (const auto& o : plan.orders)
    out.push_back(o.side + " " + o.symbol + " " + o.inst_id + " " + fmt_decimal(o.quantity) + " @" +
                  fmt_decimal(o.price) + " = " + fmt_decimal(o.usdt));
  return out;
}

std::vector<std::string> skips(const OrderPlan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.skipped) out.push_back(s.symbol + ": " + s.reason);
  return out;
}

// What the simulated exchange received, in order of arrival. The line has side, instrument and
// size but no price, so the planned orders are cut down to the same three parts before they are
// compared.
std::vector<std::string> sent(const OkxSim& sim) {
  std::vector<std::string> out;
  for (const auto& o : sim.orders()) out.push_back(o.side + " " + o.inst_id + " " + o.sz.to_string());
  return out;
}

// One scenario. market changes the simulator on top of the three standard tokens, cap is the
// budget limit or nullopt for none, and equity is the basis after that limit has been applied.
struct PlanRow {
  const char* name;
  std::function<void(OkxSim&)> market;
  std::vector<OrderIntent> intents;
  std::optional<Decimal> cap;
  const char* equity;
  std::vector<std::string> orders;
  std::vector<std::string> skipped;
};

// Buys spend at most 99.8% of the cash and round down to the lot step. In the fourth row 100 USDT
// at 100 gives 0.998, which the 0.01 step cuts to 0.99, or 99 USDT. In the capped row the 1000
// USDT count as 200, so each half is 100 USDT: 1 AAPL or 2 NVDA.
TEST(OkxPlan, PlansWhatTheRunSendsAndSaysWhatItLeavesAlone) {
  const std::vector<PlanRow> rows = {
      {"sells above target, then buys on the cash the sells bring at the bid",
       [](OkxSim& s) {
         s.set_balance("USDT", D("100"));
         s.set_balance("XAAPL", D("10"));
       },
       {intent("AAPL", "0.2"), intent("MSFT", "0.5")},
       std::nullopt,
       "1100",
       // Basis 100 + 10 x 100 (ask) = 1100. AAPL keeps 220 / 100 = 2.2:
       // sells 7.8 at 99 = 772.2; USDT 872.2 buys MSFT 550 / 200 = 2.75.
       {"sell AAPL XAAPL-USDT 7.8 @99 = 772.2", "buy MSFT XMSFT-USDT 2.75 @200 = 550"},
       {}},
      {"the budget cap limits the basis",
       [](OkxSim& s) { s.set_balance("USDT", D("1000")); },
       {intent("AAPL", "0.5"), intent("NVDA", "0.5")},
       D("200"),
       "200",
       {"buy AAPL XAAPL-USDT 1 @100 = 100", "buy NVDA XNVDA-USDT 2 @50 = 100"},
       {}},
      {"an exit sells all that is available; the rest below one step stays",
       [](OkxSim& s) {
         // The AAPL being sold out is valued at the bid: 10 + 3.005 x 99 = 307.495. Selling 3
         // leaves 0.005, below one step, so the same symbol appears both as an order and as a
         // skip. Cash is then 10 + 297 = 307, of which 99.8% is 306.386, and at 50 that rounds
         // down to 6.12 NVDA.
         s.set_balance("USDT", D("10"));
         s.set_balance("XAAPL", D("3.005"));
       },
       {intent("AAPL", "0"), intent("NVDA", "1")},
       std::nullopt,
       "307.495",
       {"sell AAPL XAAPL-USDT 3 @99 = 297", "buy NVDA XNVDA-USDT 6.12 @50 = 306"},
       {"AAPL: 최소 주문 단위보다 적은 잔량 — 팔 수 있는 주문이 없음"}},
      {"an exit the exchange does not list is left alone",
       [](OkxSim& s) { s.set_balance("USDT", D("100")); },
       {intent("GONE", "0"), intent("AAPL", "1")},
       std::nullopt,
       "100",
       {"buy AAPL XAAPL-USDT 0.99 @100 = 99"},
       {"GONE: OKX에 상장되지 않은 종목 — 보유분이 없어 주문 없음"}},
      {"a buy the cash cannot pay one minimum order of",
       [](OkxSim& s) {
         // The BRK target is 60 USDT, or 0.1 of a token at 600, while the smallest order is one
         // whole token. The gap itself is too small, so the reason given differs from that for a
         // lack of cash.
         s.set_balance("USDT", D("100"));
         s.add_stock_token(TokenSpec{"BRK", D("600"), D("600"), D("1"), D("1")});
       },
       {intent("AAPL", "0.4"), intent("BRK", "0.6")},
       std::nullopt,
       "100",
       {"buy AAPL XAAPL-USDT 0.4 @100 = 40"},
       {"BRK: 목표와의 차이가 최소 주문량보다 작아 주문 없음"}},
      {"the cash runs out before the last buy",
       [](OkxSim& s) {
         // Here the target is exactly one BIG, 400 / 400, so the gap is large enough and only the
         // cash falls short. That is why the skip reason is the shortage of USDT and not the
         // minimum size.
         s.set_balance("USDT", D("1000"));
         s.add_stock_token(TokenSpec{"BIG", D("400"), D("400"), D("1"), D("1")});
       },
       {intent("NVDA", "0.6"), intent("BIG", "0.4")},
       std::nullopt,
       "1000",
       // NVDA first (600 short): 12 at 50. The 400 USDT left pays for
       // 0.998 of one BIG, and one is the minimum.
       {"buy NVDA XNVDA-USDT 12 @50 = 600"},
       {"BIG: USDT 부족 — 최소 주문량만큼도 살 수 없음"}},
  };
  // Each row gets its own simulator and broker, so no balance, cached instrument or earlier run
  // can carry over.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OkxSim sim;
    sim.add_stock_token(TokenSpec{"AAPL", D("99"), D("100")});
    sim.add_stock_token(TokenSpec{"MSFT", D("199"), D("200")});
    sim.add_stock_token(TokenSpec{"NVDA", D("49"), D("50")});
    // Runs before start, so the tokens and balances are in place when the broker makes its first
    // request.
    row.market(sim);
    ASSERT_TRUE(sim.start());
    auto broker = sim_broker(sim);
    broker->set_budget_cap(row.cap);

    auto plan = broker->plan_orders(row.intents);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(fmt_decimal(plan->equity), row.equity);
    EXPECT_EQ(summaries(*plan), row.orders);
    EXPECT_EQ(skips(*plan), row.skipped);
    // Planning must leave no trace: no order posted, no instrument cached, no legs and no last
    // run. These checks have to come before place_orders, which is expected to send orders.
    EXPECT_EQ(sim.request_count("POST", "/api/v5/trade/order"), 0u);
    EXPECT_TRUE(broker->client().spot_meta().empty()) << "the plan left the instrument cache";
    EXPECT_TRUE(broker->client().legs().empty());
    EXPECT_FALSE(broker->client().last_run());

    // The run that follows sends exactly those orders.
    ASSERT_TRUE(broker->place_orders(kRun, row.intents));
    // Only plan->orders is copied, so a skipped target that the run ordered after all would show
    // up as an extra entry.
    std::vector<std::string> planned;
    for (const auto& o : plan->orders)
      planned.push_back(o.side + " " + o.inst_id + " " + fmt_decimal(o.quantity));
    EXPECT_EQ(sent(sim), planned);
  }
}

// The weights describe the whole account, while equity describes the part the budget lets the run
// use. The cap of 50 is far below the 998 held, so a weight worked out from the capped basis would
// be several times too large.
TEST(OkxPlan, TheWeightsAreTheHoldingsShareBeforeTheCap) {
  OkxSim sim;
  sim.add_stock_token(TokenSpec{"AAPL", D("99"), D("100")});
  sim.add_stock_token(TokenSpec{"MSFT", D("199"), D("200")});
  sim.set_balance("USDT", D("300"));
  sim.set_balance("XAAPL", D("3"));
  sim.set_balance("XMSFT", D("2"));
  ASSERT_TRUE(sim.start());
  auto broker = sim_broker(sim);
  broker->set_budget_cap(D("50"));
  auto plan = broker->plan_orders({intent("AAPL", "0.25"), intent("MSFT", "0")});
  ASSERT_TRUE(plan) << plan.error().display();
  // AAPL at the ask 300, MSFT (sold out) at the bid 398, USDT 300: 998.
  ASSERT_EQ(plan->weights.size(), 2u);
  EXPECT_EQ(plan->weights[0].symbol, "AAPL");
  // 300 / 998 = 0.3006012..., given to six decimal places; MSFT below is 398 / 998 = 0.3987975...,
  // which rounds up to 0.398798.
  EXPECT_EQ(fmt_decimal(plan->weights[0].current), "0.300601");
  EXPECT_EQ(plan->weights[0].target->to_string(), "0.25");
  EXPECT_EQ(plan->weights[1].symbol, "MSFT");
  EXPECT_EQ(fmt_decimal(plan->weights[1].current), "0.398798");
  EXPECT_EQ(plan->weights[1].target->to_string(), "0");
  EXPECT_EQ(fmt_decimal(plan->equity), "50");
}

// A symbol the exchange does not list is refused here because its weight is above zero; with
// weight 0, as for GONE in the table above, it is only skipped.
TEST(OkxPlan, ThePreflightsRefusalIsThePlansAndTheCacheStaysAsItWas) {
  OkxSim sim;
  sim.add_stock_token(TokenSpec{"AAPL", D("99"), D("100")});
  sim.set_balance("USDT", D("100"));
  ASSERT_TRUE(sim.start());
  auto broker = sim_broker(sim);
  ASSERT_TRUE(broker->prepare({intent("AAPL", "1")}));
  // Taken by value, so it still holds the state from before the calls below.
  const auto cached = broker->client().spot_meta();
  ASSERT_EQ(cached.size(), 1u);

  auto refused = broker->plan_orders({intent("AAPL", "0.5"), intent("NOPE", "0.5")});
  ASSERT_FALSE(refused);
  auto preflight = broker->prepare({intent("AAPL", "0.5"), intent("NOPE", "0.5")});
  ASSERT_FALSE(preflight);
  EXPECT_EQ(refused.error().display(), preflight.error().display());
  // NotSubmitted tells the caller that the refusal came before any order was sent.
  EXPECT_EQ(refused.error().kind(), BrokerError::Kind::NotSubmitted);

  // Fills the cache again after the refused preflight, so that the two plans below, one accepted
  // and one refused, start from a known state with AAPL alone in it.
  ASSERT_TRUE(broker->prepare({intent("AAPL", "1")}));
  ASSERT_TRUE(broker->plan_orders({intent("AAPL", "1")}));
  ASSERT_FALSE(broker->plan_orders({intent("NOPE", "1")}));
  EXPECT_EQ(broker->client().spot_meta().size(), cached.size());
  EXPECT_EQ(broker->client().spot_meta().begin()->first, "AAPL");
  EXPECT_EQ(sim.request_count("POST", "/api/v5/trade/order"), 0u);
}

// An empty target list is a valid plan without orders, not an error. The simulator has no tokens
// or balances here, and the request log shows that the broker returned before asking for either.
TEST(OkxPlan, NoTargetsNoReads) {
  OkxSim sim;
  ASSERT_TRUE(sim.start());
  auto broker = sim_broker(sim);
  auto plan = broker->plan_orders({});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->orders.empty());
  EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
