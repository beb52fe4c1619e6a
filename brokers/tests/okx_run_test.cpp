// Preflight, sizing and whole order runs against the simulated exchange over
// real HTTP on loopback, plus one scripted run checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/src/log.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/tests/support/okx_support.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/log_capture.hpp"

using namespace kelvro_brokers;
using namespace okx_test;
using kelvro_okx_sim::Fault;
using kelvro_okx_sim::FaultRule;
using kelvro_okx_sim::FillProgress;
using kelvro_okx_sim::OkxSim;
using kelvro_okx_sim::TokenSpec;

namespace {

// Client order ids are built from this value: the twelve hex digits after "sha256:" follow the
// prefix "qz", so orders of this run start with qz0123456789ab. Changing it breaks the id checks
// below.
const std::string kRun = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets a fresh simulator and a broker talking to it, so balances, orders and scripted
// faults don't leak between tests. The broker is declared after the simulator and is therefore
// destroyed first, before the server it talks to.
struct SimRun : ::testing::Test {
  OkxSim sim;
  std::unique_ptr<OkxBroker> broker;

  void SetUp() override {
    // Tokens priced 99 bid / 100 ask unless a test says otherwise.
    sim.add_stock_token(TokenSpec{"AAPL", D("99"), D("100")});
    sim.add_stock_token(TokenSpec{"MSFT", D("199"), D("200")});
    sim.add_stock_token(TokenSpec{"NVDA", D("49"), D("50")});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that didn't start. The broker is created only once the start has succeeded.
    ASSERT_TRUE(sim.start());
    broker = sim_broker(sim);
  }

  // Returns the symbols the broker reports as settled for a run, sorted so that callers don't
  // depend on the order of the fills. A failed read marks the test as failed and yields an empty
  // list, so a test that expects no fills can't pass on an error.
  std::vector<std::string> fill_symbols(const std::string& run) {
    auto f = broker->read_fills(run);
    EXPECT_TRUE(f) << f.error().display();
    std::vector<std::string> out;
    if (f)
      for (const auto& x : *f) out.push_back(x.symbol);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Keeps the simulator's own order sequence, which is how the tests check that sells go out
  // before buys and in which order the buys follow. Sizes are compared as text, so 1.5 and 1.50
  // would differ.
  std::vector<std::string> order_summaries() {
    std::vector<std::string> out;
    for (const auto& o : sim.orders())
      out.push_back(o.side + " " + o.inst_id + " " + o.sz.to_string());
    return out;
  }
};

// One symbol is above its target and the other is not held at all, so a single run goes through
// both passes. The sell has to come first because its proceeds become cash for the buys.
TEST_F(SimRun, SellsAboveTargetThenBuysBelowTarget) {
  sim.set_balance("USDT", D("1000"));
  sim.set_balance("XAAPL", D("10"));
  std::vector<OrderIntent> intents{intent("AAPL", "0.2"), intent("MSFT", "0.5")};
  // Running the preflight explicitly is optional: place_orders does it itself when the caller
  // hasn't, as the next test shows.
  ASSERT_TRUE(broker->prepare(intents));
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 2u);
  // Basis 1000 + 10 x 100 = 2000: AAPL keeps 400 (4 units), MSFT gets 1000 (5 units).
  EXPECT_EQ(order_summaries(), (std::vector<std::string>{"sell XAAPL-USDT 6", "buy XMSFT-USDT 5"}));
  auto orders = sim.orders();
  // A buy has to say that its size is in token units. For a spot market buy OKX otherwise reads sz
  // as an amount of the quote currency, so 5 would mean 5 USDT and not 5 units.
  EXPECT_EQ(orders[0].tgt_ccy, "");
  EXPECT_EQ(orders[1].tgt_ccy, "base_ccy");
  // The two digits after the run part count the orders of the run, 01 for the sell and 02 for the
  // buy. Six more characters follow that vary with the time, so just the first 16 are compared.
  EXPECT_EQ(orders[0].cl_ord_id.substr(0, 16), "qz0123456789ab01");
  EXPECT_EQ(orders[1].cl_ord_id.substr(0, 16), "qz0123456789ab02");
  EXPECT_EQ(orders[0].cl_ord_id.size(), 22u);
  EXPECT_EQ(sim.balance("XAAPL").avail, D("4"));
  EXPECT_EQ(sim.balance("XMSFT").avail, D("5"));
  // The sale is paid at the bid, 6 x 99 = 594, although the basis valued the same units at the ask
  // of 100. No fee is taken here.
  EXPECT_EQ(sim.balance("USDT").avail, D("594"));  // 1000 + 594 - 1000
  EXPECT_EQ(fill_symbols(kRun), (std::vector<std::string>{"AAPL", "MSFT"}));
  // AAPL ends as no_order although 6 units were sold: after the sell it holds its target of 4, so
  // nothing is left to buy. An exit that sold ends as filled instead, as the table test further
  // down shows.
  EXPECT_EQ(broker->client().legs().at("AAPL").status, LegStatus::no_order());
  EXPECT_EQ(broker->client().legs().at("MSFT").status, LegStatus::filled());
}

// The deficit is measured in USDT, not in units. With a basis of 1000 the gaps are AAPL 200, MSFT
// 300, NVDA 300 and AMZN 100; by units NVDA with 6 would have come first. MSFT precedes NVDA
// because it comes first in the intents.
TEST_F(SimRun, BuysLargestDeficitFirstAndTiesKeepIntentOrder) {
  sim.set_balance("USDT", D("1000"));
  sim.add_stock_token(TokenSpec{"AMZN", D("99"), D("100")});
  std::vector<OrderIntent> intents{intent("AAPL", "0.2"), intent("MSFT", "0.3"),
                                   intent("NVDA", "0.3"), intent("AMZN", "0.1")};
  auto n = broker->place_orders(kRun, intents);  // runs the preflight itself
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(order_summaries(), (std::vector<std::string>{"buy XMSFT-USDT 1.5", "buy XNVDA-USDT 6",
                                                         "buy XAAPL-USDT 2", "buy XAMZN-USDT 1"}));
  auto orders = sim.orders();
  // The counter in the id follows the order of sending, not the order of the intents: AAPL is the
  // first intent but carries 03.
  for (std::size_t i = 0; i < orders.size(); ++i)
    EXPECT_EQ(orders[i].cl_ord_id.substr(14, 2), "0" + std::to_string(i + 1));
}

// There is no USDT at all here, yet the preflight passes because the holdings themselves are worth
// something. Legs without an order still count as settled, including the exit of MSFT, of which
// nothing is held.
TEST_F(SimRun, NothingToTradeReturnsZeroAndEveryIntentIsReached) {
  sim.set_balance("XAAPL", D("6"));
  sim.set_balance("XNVDA", D("8"));
  // Basis 6 x 100 + 8 x 50 = 1000; both already at target.
  std::vector<OrderIntent> intents{intent("AAPL", "0.6"), intent("NVDA", "0.4"),
                                   intent("MSFT", "0")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(sim.orders().empty());
  // The simulator's order list leaves out refused orders, so the requests are counted too. That
  // rules out an order that was sent and turned down.
  EXPECT_EQ(sim.request_count("POST", "/api/v5/trade/order"), 0u);
  EXPECT_EQ(fill_symbols(kRun), (std::vector<std::string>{"AAPL", "MSFT", "NVDA"}));
}

// The frozen AAPL raises the basis but can't be turned into cash, so the NVDA target is far beyond
// what 100 USDT can pay. AAPL is above its target with nothing available to sell; since its target
// isn't zero, the leg still settles without an order.
TEST_F(SimRun, UnderfundedBuyIsPlacedSmallerAndSettledOnceFilled) {
  sim.set_balance("USDT", D("100"));
  sim.set_balance("XAAPL", D("0"), D("10"));  // frozen: counts for the basis, cannot be sold
  std::vector<OrderIntent> intents{intent("AAPL", "0.1"), intent("NVDA", "0.9")};
  kelvro_testing::CapturingSink sink;
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  // Basis 1100: NVDA wants 990 / 50 = 19.8 units, 100 USDT pays floor(2 x 0.998) = 1.99.
  EXPECT_EQ(order_summaries(), (std::vector<std::string>{"buy XNVDA-USDT 1.99"}));
  const PlannedLeg& nvda = broker->client().legs().at("NVDA");
  EXPECT_EQ(nvda.status, LegStatus::filled());
  EXPECT_TRUE(nvda.short_of_cash);
  // The run did what the cash allowed: the buy counts, and the user is told.
  EXPECT_EQ(fill_symbols(kRun), (std::vector<std::string>{"AAPL", "NVDA"}));
  // The field checks sit inside the loop and would be skipped if no record matched. The two flags
  // make a missing log line fail the test.
  bool per_symbol = false;
  bool closing = false;
  for (const auto& r : sink.records()) {
    if (r.target != "kelvro_brokers::okx") continue;
    if (r.message == "USDT 부족으로 목표보다 적게 매수 — 가능한 만큼으로 정산") {
      per_symbol = true;
      EXPECT_EQ(r.field("symbol"), "NVDA");
      // Log fields are compared as text. The wanted quantity keeps the two decimals of the 0.01
      // size step, so 19.8 would not match.
      EXPECT_EQ(r.field("wanted"), "19.80");
      EXPECT_EQ(r.field("bought"), "1.99");
    }
    if (r.message == "목표에 못 미친 채 정산된 종목 — 다음 실행을 막지 않음") {
      closing = true;
      EXPECT_EQ(r.field("short_of_cash"), "NVDA");
      EXPECT_EQ(r.field("residues"), "");
    }
  }
  EXPECT_TRUE(per_symbol);
  EXPECT_TRUE(closing);
}

// The cash would pay 0.5 / 50 x 0.998 = 0.00998 units, which the 0.01 step rounds down to zero.
// The leg becomes underfunded, while the outcome of the run is a success with zero orders and not
// an error.
TEST_F(SimRun, UnderfundedWithoutEnoughForOneMinimumOrderPlacesNothing) {
  sim.set_balance("USDT", D("0.5"));
  sim.set_balance("XAAPL", D("0"), D("10"));
  std::vector<OrderIntent> intents{intent("AAPL", "0.5"), intent("NVDA", "0.5")};
  kelvro_testing::CapturingSink sink;
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(sim.orders().empty());
  EXPECT_EQ(broker->client().legs().at("NVDA").status, LegStatus::underfunded());
  EXPECT_EQ(broker->client().legs().at("AAPL").status, LegStatus::no_order());
  // Nothing could be bought: settled, and marked so that holding none is fine.
  auto f = broker->read_fills(kRun);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 2u);
  // The flag must be set for NVDA and clear for AAPL. One comparison checks both directions: a
  // reader of the fills has to be able to tell a position the cash couldn't buy from one that
  // needed no order.
  for (const Fill& x : *f) EXPECT_EQ(x.unfunded, x.symbol == "NVDA") << x.symbol;
  bool logged = false;
  for (const auto& r : sink.records())
    if (r.message == "목표 이상 보유이거나 최소 주문량 미만 — 주문 없음 (의도는 기록)" &&
        r.field("symbol") == "NVDA")
      logged = r.level == kelvro_base::log::Level::Info && r.target == "kelvro_brokers::okx";
  EXPECT_TRUE(logged);
}

// Of 3.007 available units the 0.01 step lets 3 be sold. The residue is the remaining 0.007 plus
// the 2 frozen units, and its value is taken at the bid: 2.007 x 99 = 198.693. The leg is dust and
// isn't reported as settled, although the sell itself was accepted and counted.
TEST_F(SimRun, ExitWithFrozenQuantitySellsTheAvailablePartAndLeavesDust) {
  sim.set_balance("XAAPL", D("3.007"), D("2"));
  kelvro_testing::CapturingSink sink;
  std::vector<OrderIntent> intents{intent("AAPL", "0")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(order_summaries(), (std::vector<std::string>{"sell XAAPL-USDT 3"}));
  EXPECT_EQ(broker->client().legs().at("AAPL").status, LegStatus::dust());
  EXPECT_TRUE(fill_symbols(kRun).empty());
  bool logged = false;
  for (const auto& r : sink.records()) {
    if (r.message !=
        "매도 후 팔 수 없는 잔여분 발생 — lotSz 미만의 먼지, 다음 리밸런싱에서도 팔지 못함")
      continue;
    logged = true;
    EXPECT_EQ(r.level, kelvro_base::log::Level::Info);
    EXPECT_EQ(r.field("symbol"), "AAPL");
    EXPECT_EQ(r.field("residue"), "2.007");
    EXPECT_EQ(r.field("residue_value"), "198.693");
  }
  EXPECT_TRUE(logged);
}

// Which legs a run settles although the target is not reached exactly: a
// buy the cash limited, once filled (or when it could place nothing), and an
// exit's leftover that no order can sell. Frozen quantity and open orders
// still hold the run up.
TEST_F(SimRun, SettledShortfallsAndWhatStillHoldsTheRunUp) {
  // One case of the table: the state set up before the simulator starts, the intents, then the
  // expected end status, settlement and orders. Status and settlement are separate expectations
  // because filled, no_order and underfunded legs settle here, while unconfirmed and dust legs do
  // not.
  struct Row {
    const char* name;
    std::function<void(OkxSim&)> setup;
    std::vector<OrderIntent> intents;
    const char* symbol;  // the leg looked at
    LegStatus status;
    bool settled;  // reported by read_fills
    std::vector<std::string> orders;
  };
  // Builds the setup for the exit cases. The small USDT balance is needed because a holding below
  // one minimum order counts for nothing in the preflight, which would then refuse to run. The
  // returned function copies pointers to string literals, so it can be called after this one has
  // returned.
  auto holding = [](const char* ccy, const char* avail, const char* frozen = "0") {
    return [=](OkxSim& s) {
      s.set_balance("USDT", D("10"));  // something to operate with
      s.set_balance(ccy, D(avail), D(frozen));
    };
  };
  // The cases work best read in pairs. Selling 3 of 3.007 leaves 0.007, less than a step, and
  // settles; the same exit with 2 frozen units does not, since those may become sellable. For BIG,
  // 1.5 rounds down to 1, under the minimum of 2, so no order goes out, while 3.5 sells 3 and
  // leaves 0.5.
  const std::vector<Row> rows = {
      {"cash-limited buy that filled",
       [](OkxSim& s) {
         s.set_balance("USDT", D("100"));
         s.set_balance("XAAPL", D("0"), D("10"));
       },
       {intent("AAPL", "0.1"), intent("NVDA", "0.9")},
       "NVDA",
       LegStatus::filled(),
       true,
       {"buy XNVDA-USDT 1.99"}},
      {"cash-limited buy that could place nothing",
       [](OkxSim& s) {
         s.set_balance("USDT", D("0.5"));
         s.set_balance("XAAPL", D("0"), D("10"));
       },
       {intent("AAPL", "0.5"), intent("NVDA", "0.5")},
       "NVDA",
       LegStatus::underfunded(),
       true,
       {}},
      {"cash-limited buy whose order stays open",
       [](OkxSim& s) {
         s.set_balance("USDT", D("100"));
         s.set_balance("XAAPL", D("0"), D("10"));
         // Hold keeps the order open for the whole run. The size is the same as in the first case,
         // so the open order alone makes the difference between settled and not settled.
         s.set_fill_progress(FillProgress{0, 10, FillProgress::End::Hold});
       },
       {intent("AAPL", "0.1"), intent("NVDA", "0.9")},
       "NVDA",
       LegStatus::unconfirmed(),
       false,
       {"buy XNVDA-USDT 1.99"}},
      {"exit leaving less than one size step",
       holding("XAAPL", "3.007"),
       {intent("AAPL", "0")},
       "AAPL",
       LegStatus::filled(),
       true,
       {"sell XAAPL-USDT 3"}},
      {"exit of less than one minimum order",
       holding("XBIG", "1.5"),
       {intent("BIG", "0")},
       "BIG",
       LegStatus::no_order(),
       true,
       {}},
      {"exit leaving less than one minimum order",
       holding("XBIG", "3.5"),
       {intent("BIG", "0")},
       "BIG",
       LegStatus::filled(),
       true,
       {"sell XBIG-USDT 3"}},
      {"exit with frozen quantity",
       holding("XAAPL", "3.007", "2"),
       {intent("AAPL", "0")},
       "AAPL",
       LegStatus::dust(),
       false,
       {"sell XAAPL-USDT 3"}},
      {"exit with only frozen quantity",
       holding("XAAPL", "0", "2"),
       {intent("AAPL", "0")},
       "AAPL",
       LegStatus::dust(),
       false,
       {}},
      {"exit whose sell stays open",
       [](OkxSim& s) {
         s.set_balance("XAAPL", D("3.007"));
         s.set_fill_progress(FillProgress{0, 10, FillProgress::End::Hold});
       },
       {intent("AAPL", "0")},
       "AAPL",
       LegStatus::unconfirmed(),
       false,
       {"sell XAAPL-USDT 3"}},
      {"exit whose sell stays open beside frozen quantity",
       [](OkxSim& s) {
         // Two reasons hold this leg up at once, an open sell and a frozen unit. The status shows
         // dust, so the frozen quantity takes precedence over the unconfirmed order.
         s.set_balance("XAAPL", D("3"), D("1"));
         s.set_fill_progress(FillProgress{0, 10, FillProgress::End::Hold});
       },
       {intent("AAPL", "0")},
       "AAPL",
       LegStatus::dust(),
       false,
       {"sell XAAPL-USDT 3"}},
  };
  // The cases build their own simulator and broker and leave the fixture's pair alone, because
  // balances, open orders and the fill progress would otherwise carry over from case to case. A
  // failing ASSERT ends the whole loop; the trace names the case that failed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OkxSim s;
    s.add_stock_token(TokenSpec{"AAPL", D("99"), D("100")});
    s.add_stock_token(TokenSpec{"NVDA", D("49"), D("50")});
    // A step of 1 and a minimum order of 2 units.
    s.add_stock_token(TokenSpec{"BIG", D("99"), D("100"), D("1"), D("2")});
    row.setup(s);
    ASSERT_TRUE(s.start());
    auto b = sim_broker(s);
    auto n = b->place_orders(kRun, row.intents);
    ASSERT_TRUE(n) << n.error().display();
    std::vector<std::string> placed;
    for (const auto& o : s.orders())
      placed.push_back(o.side + " " + o.inst_id + " " + o.sz.to_string());
    EXPECT_EQ(placed, row.orders);
    EXPECT_EQ(b->client().legs().at(row.symbol).status, row.status);
    auto f = b->read_fills(kRun);
    ASSERT_TRUE(f) << f.error().display();
    // Being absent from the fills is the signal that a leg isn't settled; read_fills itself still
    // succeeds for those cases.
    bool reported =
        std::any_of(f->begin(), f->end(), [&](const Fill& x) { return x.symbol == row.symbol; });
    EXPECT_EQ(reported, row.settled);
  }
}

// A refusal doesn't stop the run: MSFT is tried after AAPL was turned down, and the error appears
// only when no order was accepted. The message joins the refusals in the order of sending. Both
// gaps are 500, so the intent order decides.
TEST_F(SimRun, EveryOrderRejectedIsAllRejectedListingEachSymbol) {
  sim.set_balance("USDT", D("1000"));
  sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 2, Fault::insufficient_balance()});
  std::vector<OrderIntent> intents{intent("AAPL", "0.5"), intent("MSFT", "0.5")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), BrokerError::Kind::AllRejected);
  const std::string msg = "Order failed. Insufficient USDT balance in account.";
  EXPECT_EQ(n.error().display(), "주문 전부 거부(접수 0건): AAPL: 거래소 API 오류 code=51008: " +
                                     msg + "; MSFT: 거래소 API 오류 code=51008: " + msg);
  // The leg keeps the exchange's reason without the symbol in front; the symbol is added when the
  // message for the whole run is put together.
  EXPECT_EQ(broker->client().legs().at("AAPL").status,
            LegStatus::failed("거래소 API 오류 code=51008: " + msg));
  EXPECT_TRUE(fill_symbols(kRun).empty());
}

// The rule covers two requests and sells are sent first, so both sells use it up and the buy gets
// a normal answer. One accepted order is enough for the run to succeed, and its result counts
// accepted orders, not attempts.
TEST_F(SimRun, TwoSellsRejectedAndOneBuyAcceptedCountsOne) {
  sim.set_balance("USDT", D("1000"));
  sim.set_balance("XAAPL", D("10"));
  sim.set_balance("XMSFT", D("10"));
  sim.script_fault(
      FaultRule{"POST", "/api/v5/trade/order", 2, Fault::api_code("51000", "Parameter error")});
  std::vector<OrderIntent> intents{intent("AAPL", "0"), intent("MSFT", "0"), intent("NVDA", "0.1")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  // Basis 1000 + 10 x 99 + 10 x 199 = 3980 (exits valued at the bid): 398 / 50 units.
  EXPECT_EQ(order_summaries(), (std::vector<std::string>{"buy XNVDA-USDT 7.96"}));
  EXPECT_EQ(fill_symbols(kRun), (std::vector<std::string>{"NVDA"}));
}

// Basis 100000 + 10 x 100 = 101000, so the target is 101 USDT or 1.01 units, well below the 10
// held. The fault covers a single request: a second order would be accepted and turn the result
// into a success.
TEST_F(SimRun, NoBuyForASymbolWhoseSellWasRejected) {
  sim.set_balance("USDT", D("100000"));
  sim.set_balance("XAAPL", D("10"));
  sim.script_fault(
      FaultRule{"POST", "/api/v5/trade/order", 1, Fault::api_code("51000", "refused")});
  // AAPL is above target (sell), refused; the buy pass must not touch it.
  std::vector<OrderIntent> intents{intent("AAPL", "0.001")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), BrokerError::Kind::AllRejected);
  EXPECT_EQ(sim.request_count("POST", "/api/v5/trade/order"), 1u);
}

// A timeout says nothing about whether the order was taken. Reporting it as a refusal would invite
// placing the same orders again and doubling the position, so the run ends as OutcomeUnknown. The
// second order is still sent after the first went unanswered.
TEST_F(SimRun, OrderAnswersTimingOutLeaveTheRunUnknownNeverAllRejected) {
  sim.set_balance("USDT", D("1000"));
  // A second broker on the same simulator gets a 300 ms timeout, well under the 2000 ms by which
  // the answers are delayed.
  auto slow = sim_broker(sim, std::chrono::milliseconds(300));
  sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 2,
                             Fault::delay_answer(std::chrono::milliseconds(2000))});
  std::vector<OrderIntent> intents{intent("AAPL", "0.5"), intent("MSFT", "0.5")};
  auto n = slow->place_orders(kRun, intents);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), BrokerError::Kind::OutcomeUnknown);
  EXPECT_NE(n.error().display().find("AAPL: HTTP 전송 오류: HTTP 전송 실패: "), std::string::npos)
      << n.error().display();
  EXPECT_NE(n.error().display().find("; MSFT: "), std::string::npos);
  // The exchange did take both orders although the client never heard back.
  EXPECT_EQ(sim.orders().size(), 2u);
  // Legs with an unknown outcome are left out of the fills although both orders exist at the
  // exchange; the read itself succeeds.
  auto f = slow->read_fills(kRun);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
}

// The faults are used in the order they are scripted: AAPL is refused, MSFT gets a 502 and NVDA a
// timeout code. A clear refusal among them must not turn the result into AllRejected while another
// order may have been taken.
TEST_F(SimRun, OneUnknownAmongRefusalsStillMeansUnknown) {
  sim.set_balance("USDT", D("1000"));
  sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 1, Fault::insufficient_balance()});
  sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 1, Fault::status_code(502)});
  sim.script_fault(
      FaultRule{"POST", "/api/v5/trade/order", 1, Fault::api_code("51149", "Order timed out")});
  std::vector<OrderIntent> intents{intent("AAPL", "0.3"), intent("MSFT", "0.3"),
                                   intent("NVDA", "0.3")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), BrokerError::Kind::OutcomeUnknown);
  // Two separators mean three entries, so the message names the refused symbol along with the
  // uncertain ones.
  EXPECT_EQ(std::count(n.error().message().begin(), n.error().message().end(), ';'), 2);
}

TEST_F(SimRun, UnknownOutcomeCodesAndMalformedAnswersAreNotRefusals) {
  // A well-formed entry for an accepted order, reused inside broken envelopes below: once with
  // code as a number instead of a string, once without any code. An answer whose code can't be
  // read must not count as a refusal, even when the rest looks normal.
  const std::string taken = R"({"ordId":"1","sCode":"0","sMsg":""})";
  for (Fault f :
       {Fault::api_code("50004", "API endpoint request timeout"),
        Fault::api_code("51054", "timeout"), Fault::malformed_json(), Fault::status_code(500),
        // OKX sends 50004 with HTTP 400; the code, not the status, decides.
        Fault::api_code("50004", "API endpoint request timeout", 400),
        Fault::api_code("51149", "Order timed out", 400),
        // The order was taken, but the answer's envelope is garbled.
        Fault::rewrite_answer(200, R"({"code":0,"msg":"","data":[)" + taken + "]}"),
        Fault::rewrite_answer(200, R"({"msg":"","data":[)" + taken + "]}"),
        Fault::rewrite_answer(200, "{}"), Fault::rewrite_answer(200, "[]"),
        Fault::rewrite_answer(200, "null"),
        Fault::rewrite_answer(400, R"({"code":"50004","msg":"timeout"})")}) {
    // Each case starts from cash alone: a rewritten answer's order was
    // taken, and whether a repeated client order id is refused depends on
    // the second the case runs in, so holdings carried over would decide
    // whether a later case has anything to buy at all.
    sim.set_balance("USDT", D("1000"));
    sim.set_balance("XAAPL", D("0"));
    sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 1, f});
    auto n = broker->place_orders(kRun, {intent("AAPL", "0.5")});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), BrokerError::Kind::OutcomeUnknown) << n.error().display();
  }
  // The counterpart: these answers mean the order was not taken. A bare 400 counts as a refusal
  // while a bare 500 above does not, and rate limiting counts as one whether it arrives with
  // status 429 or 200.
  for (Fault f : {Fault::status_code(400), Fault::rate_limited(429), Fault::rate_limited(200),
                  Fault::ip_refused()}) {
    sim.set_balance("USDT", D("1000"));
    sim.set_balance("XAAPL", D("0"));
    sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 1, f});
    auto n = broker->place_orders(kRun, {intent("AAPL", "0.5")});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), BrokerError::Kind::AllRejected) << n.error().display();
  }
}

// The order is for 500 / 100 = 5 units. An accepted order that isn't filled in time is no error:
// place_orders returns 1 and leaves the leg unconfirmed, and later reads can still settle it.
TEST_F(SimRun, PartialFillStaysUnconfirmedUntilALaterReadFindsItFilled) {
  sim.set_balance("USDT", D("1000"));
  sim.set_fill_progress(FillProgress{1, 2, FillProgress::End::Hold});
  std::vector<OrderIntent> intents{intent("AAPL", "0.5")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(broker->client().legs().at("AAPL").status, LegStatus::unconfirmed());
  // The wait for a fill is bounded. After six status requests the run stops asking and leaves the
  // leg open.
  EXPECT_EQ(sim.request_count("GET", "/api/v5/trade/order"), 6u);
  EXPECT_EQ(sim.balance("USDT").frozen.to_string(), "500");
  EXPECT_TRUE(fill_symbols(kRun).empty());
  EXPECT_TRUE(fill_symbols(kRun).empty());  // legs unchanged: asks again
  // Nothing is placed again here. The next read_fills asks the exchange about the pending order,
  // finds it filled and settles the leg.
  sim.finish_all_orders();
  EXPECT_EQ(fill_symbols(kRun), (std::vector<std::string>{"AAPL"}));
  EXPECT_EQ(sim.balance("XAAPL").avail.to_string(), "5");
}

// The count stays at 1 because the exchange did accept the order; the cancellation shows only in
// the status of the leg. The USDT reserved for it is available again afterwards.
TEST_F(SimRun, CanceledOrderFailsTheLeg) {
  sim.set_balance("USDT", D("1000"));
  sim.set_fill_progress(FillProgress{1, 0, FillProgress::End::Canceled});
  auto n = broker->place_orders(kRun, {intent("AAPL", "0.5")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(broker->client().legs().at("AAPL").status, LegStatus::failed("주문이 취소됨"));
  EXPECT_EQ(sim.balance("USDT").avail, D("1000"));
}

// When the status of a pending leg can't be read, the whole call fails. Leaving the leg out would
// look the same as an order that is known to be still open.
TEST_F(SimRun, ReadFillsFailsWhenThePendingLegCannotBeRead) {
  sim.set_balance("USDT", D("1000"));
  sim.set_fill_progress(FillProgress{0, 10, FillProgress::End::Hold});
  ASSERT_TRUE(broker->place_orders(kRun, {intent("AAPL", "0.5")}));
  sim.script_fault(FaultRule{"GET", "/api/v5/trade/order", 1, Fault::status_code(503)});
  auto f = broker->read_fills(kRun);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), BrokerError::Kind::Http);
}

// The basis is the cap of 100 and not the 500 held, so half of it buys 50 / 100 = 0.5 units.
// Without the cap the order would be for 2.5.
TEST_F(SimRun, BudgetCapLimitsTheBasis) {
  sim.set_balance("USDT", D("500"));
  broker->with_budget_cap(D("100"));
  auto n = broker->place_orders(kRun, {intent("AAPL", "0.5")});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(order_summaries(), (std::vector<std::string>{"buy XAAPL-USDT 0.5"}));
}

// The 0.998 factor holds back a little cash, and that alone must not mark a leg as short. The
// limit of 9.98 is the wanted 10 x 0.998: what can be paid plus one step has to reach it.
TEST_F(SimRun, AffordableShortOfWantedByLessThanAStepIsNotUnderfunded) {
  sim.add_stock_token(TokenSpec{"ONE", D("100"), D("100"), D("1"), D("1")});
  sim.set_balance("USDT", D("1001.1"));
  // Wanted floor(1001.1 / 100) = 10; affordable floor(10.011 x 0.998) = 9; 9 + 1 >= 9.98.
  auto n = broker->place_orders(kRun, {intent("ONE", "1")});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(order_summaries(), (std::vector<std::string>{"buy XONE-USDT 9"}));
  EXPECT_EQ(broker->client().legs().at("ONE").status, LegStatus::filled());
}

// An exit of a symbol the exchange doesn't list has nothing to sell, so it passes the preflight
// and settles without an order. With a target above zero the same symbol would be refused. The
// instrument id is still derived from the symbol.
TEST_F(SimRun, UnlistedExitSymbolIsANoOrderLeg) {
  sim.set_balance("USDT", D("100"));
  auto n = broker->place_orders(kRun, {intent("GONE", "0"), intent("AAPL", "0")});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(broker->client().legs().at("GONE").inst_id, "XGONE-USDT");
  EXPECT_EQ(fill_symbols(kRun), (std::vector<std::string>{"AAPL", "GONE"}));
}

// The broker keeps the legs of the latest run only. Asking for an earlier run id gives an empty
// list and not an error, so fills have to be read before the next run starts.
TEST_F(SimRun, AnotherRunReplacesTheLegs) {
  sim.set_balance("USDT", D("1000"));
  ASSERT_TRUE(broker->place_orders("run-a", {intent("AAPL", "0.1")}));
  ASSERT_TRUE(broker->place_orders("run-b", {intent("MSFT", "0.1")}));
  EXPECT_TRUE(fill_symbols("run-a").empty());
  EXPECT_EQ(fill_symbols("run-b"), (std::vector<std::string>{"MSFT"}));
}

TEST_F(SimRun, AccountReadFailureStopsTheRunWithThatError) {
  sim.set_balance("USDT", D("1000"));
  // Done before the fault is scripted, so that the preflight's own balance read succeeds and the
  // failure falls inside place_orders.
  ASSERT_TRUE(broker->prepare({intent("AAPL", "0.5")}));
  sim.script_fault(FaultRule{"GET", "/api/v5/account/balance", 1, Fault::ip_refused()});
  auto n = broker->place_orders(kRun, {intent("AAPL", "0.5")});
  ASSERT_FALSE(n);
  // The same IP refusal makes a run AllRejected when it answers an order. On a balance read it
  // keeps its kind Http, since no order was tried.
  EXPECT_EQ(n.error().kind(), BrokerError::Kind::Http);
  EXPECT_NE(n.error().display().find("50110"), std::string::npos);
  EXPECT_TRUE(sim.orders().empty());
}

// ---- preflight ----------------------------------------------------------------

struct Preflight : SimRun {
  // Returns "ok" or the text of the refusal. It also expects the kind NotSubmitted, which tells
  // callers that no order has left yet, so tests using it check the kind along with the message.
  std::string refusal(const std::vector<OrderIntent>& intents) {
    auto r = broker->prepare(intents);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), BrokerError::Kind::NotSubmitted);
    return r.error().message();
  }
};

// The format of the symbols is checked before any listing is looked up: NOPE comes first and isn't
// listed, yet only aapl is named. An exit is not exempt from the format check, as BRK.B with a
// target of zero shows.
TEST_F(Preflight, InvalidSymbolStopsAtOnceWithoutOtherProblems) {
  sim.set_balance("USDT", D("100"));
  EXPECT_EQ(refusal({intent("NOPE", "0.5"), intent("aapl", "0.5"), intent("AAPL", "0.1")}),
            "지원하지 않는 종목 코드 형식: aapl");
  EXPECT_EQ(refusal({intent("BRK.B", "0")}), "지원하지 않는 종목 코드 형식: BRK.B");
}

// One refusal names all the unusable symbols, so they can be dealt with together. QQQ is missing
// from it because an unlisted exit is allowed. FOO is an exit too but is listed with another
// category, and BAR differs in its quote currency; both are refused.
TEST_F(Preflight, CollectsEveryProblemInIntentOrder) {
  sim.set_balance("USDT", D("100"));
  kelvro_okx_sim::SimInstrument foo;
  foo.inst_id = "XFOO-USDT";
  foo.base_ccy = "XFOO";
  foo.inst_category = "1";
  sim.add_instrument(foo);
  kelvro_okx_sim::SimInstrument usdc;
  usdc.inst_id = "XBAR-USDT";
  usdc.base_ccy = "XBAR";
  usdc.quote_ccy = "USDC";
  sim.add_instrument(usdc);
  EXPECT_EQ(
      refusal({intent("ZZZ", "0.5"), intent("AAPL", "0.2"), intent("YYY", "0.1"),
               intent("FOO", "0"), intent("BAR", "0.1"), intent("QQQ", "0")}),
      "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: ZZZ (OKX 미상장), YYY (OKX 미상장), "
      "FOO (주식 토큰이 아님), BAR (주식 토큰이 아님)");
  EXPECT_TRUE(broker->client().spot_meta().empty());
}

// A suspended symbol matters only if an order would be needed. An exit of 0.005 units is below the
// 0.01 minimum and passes, while exactly 0.01 could be sold and is refused.
TEST_F(Preflight, SuspendedInstrument) {
  sim.set_balance("USDT", D("100"));
  sim.set_instrument_state("XAAPL-USDT", "suspend");
  EXPECT_EQ(refusal({intent("AAPL", "0.5")}),
            "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: AAPL (거래 정지 중)");
  sim.set_balance("XAAPL", D("0.005"));  // below one minimum order
  EXPECT_EQ(refusal({intent("AAPL", "0")}), "ok");
  EXPECT_EQ(broker->client().spot_meta().count("AAPL"), 1u);
  sim.set_balance("XAAPL", D("0.01"));
  EXPECT_EQ(refusal({intent("AAPL", "0")}),
            "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: AAPL (거래 정지 중)");
}

// Either available USDT or a holding of a symbol in the intents is enough to go on. The 0.5 XMSFT
// lets the run pass without any cash. A refused preflight keeps no instrument data, even for
// symbols that were fine.
TEST_F(Preflight, NeedsSomethingToOperateWith) {
  const std::string no_usdt =
      "운용할 USDT 잔고가 없습니다 — OKX 현물 계좌에 USDT를 입금한 뒤 다시 실행됩니다";
  EXPECT_EQ(refusal({intent("AAPL", "0.5")}), no_usdt);
  EXPECT_TRUE(broker->client().spot_meta().empty());
  sim.set_balance("USDT", D("0"), D("50"));  // frozen USDT does not count
  EXPECT_EQ(refusal({intent("AAPL", "0.5")}), no_usdt);
  sim.set_balance("XMSFT", D("0.5"));
  EXPECT_EQ(refusal({intent("AAPL", "0.5"), intent("MSFT", "0.5")}), "ok");
  // An exit holding worth less than one minimum order is worth nothing here.
  sim.set_balance("XMSFT", D("0.005"));
  EXPECT_EQ(refusal({intent("MSFT", "0")}), no_usdt);
}

// The book has an ask but no bid. Cash and holding are sufficient, so the missing side is what
// stops the preflight, and the error names the instrument and the side.
TEST_F(Preflight, FailedQuoteStopsIt) {
  sim.set_balance("USDT", D("100"));
  sim.set_balance("XAAPL", D("1"));
  sim.set_book("XAAPL-USDT", {}, {kelvro_okx_sim::BookLevel{D("100"), D("1")}});
  auto r = broker->prepare({intent("AAPL", "0.5")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "브로커 응답 형식 오류: XAAPL-USDT bids 호가 없음");
}

TEST(FloorToStep, Cases) {
  EXPECT_EQ(*floor_to_step(D("1.2345"), D("0.01")), D("1.23"));
  // A step of zero or below means no rounding: the value comes back unchanged instead of causing a
  // division by zero.
  EXPECT_TRUE(floor_to_step(D("1.2345"), D("0"))->identical(D("1.2345")));
  EXPECT_TRUE(floor_to_step(D("1.2345"), D("-1"))->identical(D("1.2345")));
  EXPECT_EQ(*floor_to_step(D("0.009"), D("0.01")), D("0"));
  // Steps needn't be powers of ten: 7 / 2.5 = 2.8, so two whole steps fit and give 5.
  EXPECT_EQ(*floor_to_step(D("7"), D("2.5")), D("5"));
}

// ---- one run byte for byte ------------------------------------------------------

TEST(ScriptedRun, RequestsAndOrderBodyOfASingleBuy) {
  // Scripted answers are handed out in the order they are pushed, so the pushes below have to
  // follow the client's request order. Adding, dropping or moving a request in the client means
  // changing this list as well.
  Scripted s;
  auto& t = s.transport;
  const char* instrument =
      R"([{"instId":"XAAPL-USDT","lotSz":"0.01","minSz":"0.01","instCategory":"3","quoteCcy":"USDT","state":"live"}])";
  const char* account = R"([{"details":[{"ccy":"USDT","availBal":"1000"}]}])";
  t.push_ok(account);  // preflight
  t.push_ok(instrument);
  t.push_ok(account);  // run start
  // The balance is read again after the sell pass even when nothing was sold, and once more right
  // before the buy, so the size rests on the cash there is at that moment.
  t.push_ok(account);  // after sells
  t.push_ok(R"([{"asks":[["100"]],"bids":[["99"]]}])");
  t.push_ok(account);  // before the buy
  t.push_ok(R"([{"ordId":"777","sCode":"0"}])");
  t.push_ok(R"([{"state":"filled"}])");
  auto n = s.client.place_orders(test_credentials(), kRun, {intent("AAPL", "1")});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  // No answer may be left over; otherwise the client sent fewer requests than the script foresees.
  EXPECT_EQ(t.remaining(), 0u);
  // The order body is compared byte for byte, including the last six characters of the client
  // order id. That works only as long as the scripted client produces the same suffix on each run;
  // the simulator tests compare just the first 16 characters.
  auto reqs = t.requests();
  std::vector<std::string> paths;
  for (const auto& r : reqs) paths.push_back(std::string(method_text(r.method)) + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /api/v5/account/balance",
                       "GET /api/v5/public/instruments?instType=SPOT&instId=XAAPL-USDT",
                       "GET /api/v5/account/balance",
                       "GET /api/v5/account/balance",
                       "GET /api/v5/market/books?instId=XAAPL-USDT&sz=1",
                       "GET /api/v5/account/balance",
                       "POST /api/v5/trade/order",
                       "GET /api/v5/trade/order?instId=XAAPL-USDT&ordId=777",
                   }));
  // 1000 / 100 = 10 wanted; 1000 / 100 x 0.998 = 9.98 affordable, within one step.
  EXPECT_EQ(
      reqs[6].body,
      R"({"clOrdId":"qz0123456789ab01164645","instId":"XAAPL-USDT","ordType":"market","side":"buy","sz":"9.98","tdMode":"cash","tgtCcy":"base_ccy"})");
  EXPECT_EQ(s.client.legs().at("AAPL").status, LegStatus::filled());
  // The id comes from the answer to the order and is the one used in the status request that
  // follows.
  EXPECT_EQ(*s.client.legs().at("AAPL").ord_id, "777");
}

// The last scripted answer carries an empty data list, so it neither confirms the order nor gives
// a reason for refusing it. No answer for a status request is queued, because there is no order id
// to ask about.
TEST(ScriptedRun, OrderAnswerWithoutDataIsUnknownNotRejected) {
  Scripted s;
  auto& t = s.transport;
  t.push_ok(R"([{"details":[{"ccy":"USDT","availBal":"1000"}]}])");
  t.push_ok(
      R"([{"instId":"XAAPL-USDT","lotSz":"0.01","minSz":"0.01","instCategory":"3","quoteCcy":"USDT","state":"live"}])");
  for (int i = 0; i < 2; ++i) t.push_ok(R"([{"details":[{"ccy":"USDT","availBal":"1000"}]}])");
  t.push_ok(R"([{"asks":[["100"]],"bids":[["99"]]}])");
  t.push_ok(R"([{"details":[{"ccy":"USDT","availBal":"1000"}]}])");
  t.push_ok("[]");
  auto n = s.client.place_orders(test_credentials(), kRun, {intent("AAPL", "1")});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), BrokerError::Kind::OutcomeUnknown);
  EXPECT_EQ(
      n.error().display(),
      "주문 접수 여부 불확실(거래소 확인 필요): AAPL: 거래소 응답 형식 오류: 주문 응답 data 없음");
}

// An empty list is a success with zero orders and skips even the preflight requests, but the run
// id is still recorded as the latest run.
TEST(ScriptedRun, EmptyIntentListSendsNothing) {
  Scripted s;
  auto n = s.client.place_orders(test_credentials(), kRun, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(s.transport.requests().empty());
  EXPECT_EQ(*s.client.last_run(), kRun);
}

}  // namespace

// ---- what a run tells about its orders ----

namespace {

// Keeps every call in order as one line.
struct RecordedOrders final : OrderObserver {
  // Both callbacks write to this one list, so it shows how sending and reporting interleave. The
  // full reports are kept beside it for checks on figures that the short lines leave out.
  std::vector<std::string> lines;
  std::vector<OrderReport> reports;
  void order_sending(const SentOrder& o) override {
    lines.push_back("send " + o.side + " " + o.symbol + " " + o.inst_id + " " + o.quantity.to_string() +
                    " " + o.client_order_id);
  }
  void order_reported(const OrderReport& r) override {
    lines.push_back("report " + r.client_order_id + " " + r.state);
    reports.push_back(r);
  }
};

}  // namespace

TEST_F(SimRun, EveryOrderIsToldBeforeItIsSentThenWithTheExchangesFiguresAndFee) {
  // The fee is taken from what the trade brings in: USDT for a sell, the token for a buy. The
  // reports carry it as a negative amount, for example 594 x 0.001 as -0.594.
  sim.set_taker_fee(D("0.001"));
  sim.set_balance("USDT", D("1000"));
  sim.set_balance("XAAPL", D("10"));
  RecordedOrders seen;
  // The observer is handed over as a plain pointer, so it has to stay alive while orders are being
  // placed.
  broker->set_order_observer(&seen);
  std::vector<OrderIntent> intents{intent("AAPL", "0.2"), intent("MSFT", "0.5")};
  auto n = broker->place_orders(kRun, intents);
  ASSERT_TRUE(n) << n.error().display();
  const auto orders = sim.orders();
  ASSERT_EQ(orders.size(), 2u);
  // The ids are taken from the simulator because their suffix depends on the time and can't be
  // written into the expected lines.
  const std::string sell = orders[0].cl_ord_id;
  const std::string buy = orders[1].cl_ord_id;
  // The sequence matters as much as the content: the sell is reported as filled before the buy is
  // sent, and an order's id is known to the observer before the exchange can have taken it.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"send sell AAPL XAAPL-USDT 6 " + sell,
                                                  "report " + sell + " filled",
                                                  "send buy MSFT XMSFT-USDT 5 " + buy,
                                                  "report " + buy + " filled"}));
  ASSERT_EQ(seen.reports.size(), 2u);
  // Sold 6 at the bid 99: 594 USDT, less 0.594 fee in USDT.
  EXPECT_EQ(seen.reports[0].filled_quantity, D("6"));
  EXPECT_EQ(seen.reports[0].average_price, D("99"));
  EXPECT_EQ(seen.reports[0].fee, D("-0.594"));
  EXPECT_EQ(seen.reports[0].fee_currency, "USDT");
  // Bought 5 at the ask 200, less 0.005 of the token.
  EXPECT_EQ(seen.reports[1].filled_quantity, D("5"));
  EXPECT_EQ(seen.reports[1].average_price, D("200"));
  EXPECT_EQ(seen.reports[1].fee, D("-0.005"));
  EXPECT_EQ(seen.reports[1].fee_currency, "XMSFT");

  // Without an observer nothing is told, and the run is the same.
  broker->set_order_observer(nullptr);
  auto later = broker->order_report("XAAPL-USDT", sell);
  ASSERT_TRUE(later) << later.error().display();
  // There are two layers to check: the outer result says whether the request worked, the inner
  // optional whether there is a report at all.
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ((*later)->client_order_id, sell);
  EXPECT_EQ((*later)->state, "filled");
  EXPECT_EQ((*later)->fee, D("-0.594"));
  EXPECT_EQ(seen.lines.size(), 4u);
}

// AAPL meets the refusal and MSFT the 502. A refused or uncertain order still gets its closing
// report, so two orders give four lines and an observer is not left waiting for an outcome.
TEST_F(SimRun, ARefusedOrAnUnknownPlacementIsReportedAsSuch) {
  sim.set_balance("USDT", D("1000"));
  sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 1, Fault::api_code("51000", "refused")});
  sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 1, Fault::status_code(502)});
  RecordedOrders seen;
  broker->set_order_observer(&seen);
  (void)broker->place_orders(kRun, {intent("AAPL", "0.3"), intent("MSFT", "0.3")});
  std::vector<std::string> states;
  for (const auto& r : seen.reports) states.push_back(r.state);
  EXPECT_EQ(states, (std::vector<std::string>{"rejected", "unknown"}));
  ASSERT_EQ(seen.lines.size(), 4u);
  EXPECT_EQ(seen.lines[0].rfind("send buy ", 0), 0u);
}

// An unknown order id is an answer and not an error: the call succeeds and the report carries the
// state not_found with the id that was asked for. The fee is empty rather than zero, since no
// figure was given.
TEST_F(SimRun, AnOrderTheExchangeDoesNotKnowIsReportedNotFound) {
  auto r = broker->order_report("XAAPL-USDT", "qz000000000000009999");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->state, "not_found");
  EXPECT_EQ((*r)->client_order_id, "qz000000000000009999");
  EXPECT_EQ((*r)->fee, std::nullopt);
}
