// Sizing of a rebalance from what it has read, without any exchange: sells,
// buy ranking, wanted quantities and the funding limit of buys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/src/json.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/tests/support/okx_support.hpp"

using namespace kelvro_brokers;
using namespace okx_test;

namespace {

// The instrument name is fixed, so a row varies only the quantity step and the minimum order.
SpotMeta meta(const char* lot, const char* min) { return SpotMeta{"XAAPL-USDT", D(lot), D(min)}; }

// The balances are spliced into a JSON reply and go through parse_snapshot, so the sizing tests
// read a snapshot built by the parser rather than one filled in by hand.
AccountSnapshot holding(const char* avail, const char* frozen) {
  auto s = parse_snapshot(
      kelvro_base::Json::parse(std::string(R"([{"details":[{"ccy":"XAAPL","availBal":")") + avail +
                               R"(","frozenBal":")" + frozen + R"("}]}])"));
  EXPECT_TRUE(s);
  return *s;
}

// A positive weight sells the value above target, turned into quantity at the ask and cut down to
// whole steps. First row: the target is 0.2 * 2000 = 400, the holding 10 * 100 = 1000, so 600 /
// 100 = 6 is sold. Frozen quantity counts as held but cannot be sold: 3 available and 7 frozen
// give the same excess of 6, limited to 3.
TEST(SizeSell, Table) {
  struct Row {
    const char* name;
    const char* weight;
    const char* avail;
    const char* frozen;
    const char* lot;
    const char* min;
    const char* ask;  // nullptr: none read
    // Expected for every zero weight, even with nothing to sell, but for a positive weight only in
    // the rows that place an order.
    bool leg;
    // May be above zero without an order: 0.5 is a whole number of 0.1 steps yet below the minimum
    // of 1.
    const char* quantity;
    // On an exit this is available plus frozen less the sized quantity, for example 3.007 + 2 - 3
    // = 2.007. Rows with a positive weight expect 0.
    const char* residue;
    bool may_trade;
    bool order;
  };
  // Basis 2000 throughout.
  const Row rows[] = {
      {"above target: the excess", "0.2", "10", "0", "0.01", "0.01", "100", true, "6", "0", false,
       true},
      {"at target", "0.5", "10", "0", "0.01", "0.01", "100", false, "0", "0", false, false},
      {"below target", "0.9", "10", "0", "0.01", "0.01", "100", false, "0", "0", false, false},
      {"excess limited to what is available", "0.2", "3", "7", "0.01", "0.01", "100", true, "3",
       "0", false, true},
      {"excess below one step", "0.2", "4.005", "0", "0.01", "0.01", "100", false, "0", "0", false,
       false},
      {"excess below one minimum order", "0.2", "4.5", "0", "0.1", "1", "100", false, "0.5", "0",
       false, false},
      {"not held: no quote needed", "0.1", "0", "0", "0.01", "0.01", nullptr, false, "0", "0",
       false, false},
      {"exit leaving less than a step", "0", "3.007", "0", "0.01", "0.01", nullptr, true, "3",
       "0.007", false, true},
      {"exit of less than a minimum order", "0", "1.5", "0", "1", "2", nullptr, true, "1", "0.5",
       false, false},
      {"exit beside frozen quantity", "0", "3.007", "2", "0.01", "0.01", nullptr, true, "3",
       "2.007", true, true},
      {"exit of frozen quantity only", "0", "0", "2", "0.01", "0.01", nullptr, true, "0", "2", true,
       false},
      {"exit of whole steps", "0", "3", "0", "0.01", "0.01", nullptr, true, "3", "0", false, true},
      {"exit of nothing", "0", "0", "0", "0.01", "0.01", nullptr, true, "0", "0", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpotMeta m = meta(row.lot, row.min);
    // Stays empty where the row has no ask. Those rows either exit completely or hold nothing, so
    // no price is needed to size them.
    std::optional<Decimal> ask;
    if (row.ask) ask = D(row.ask);
    auto s =
        size_sell(intent("AAPL", row.weight), m, holding(row.avail, row.frozen), D("2000"), ask);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->leg, row.leg);
    EXPECT_EQ(s->quantity, D(row.quantity));
    EXPECT_EQ(s->residue, D(row.residue));
    EXPECT_EQ(s->residue_may_trade, row.may_trade);
    EXPECT_EQ(s->places_order(m), row.order);
  }
  // A held symbol with a weight cannot be sized without its ask.
  EXPECT_FALSE(size_sell(intent("AAPL", "0.2"), meta("0.01", "0.01"), holding("10", "0"), D("2000"),
                         std::nullopt));
}

// The deficit is passed in directly and does not follow from the weight of 0.1, so ranking and
// sizing are tested apart from buy_deficit.
BuyPlan plan(const char* symbol, const char* deficit, const char* ask = "100",
             const char* lot = "0.01", const char* min = "0.01") {
  return BuyPlan{"X" + std::string(symbol) + "-USDT",
                 D(lot),
                 D(min),
                 intent(symbol, "0.1"),
                 D(ask),
                 D("0"),
                 D(deficit)};
}

TEST(RankBuys, LargestDeficitFirstTiesKeepTheirOrder) {
  std::vector<BuyPlan> plans{plan("A", "100"), plan("B", "300"), plan("C", "300"), plan("D", "-5")};
  // B and C tie at 300 and must stay in that order, so the sort has to be stable. The negative
  // deficit of D is ranked last, not dropped.
  rank_buys(plans);
  std::vector<std::string> order;
  for (const auto& p : plans) order.push_back(p.intent.symbol);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A", "D"}));
  // The target value less what is held: 0.25 * 2000 - 120.5 = 379.5.
  auto d = buy_deficit(intent("A", "0.25"), D("2000"), D("120.5"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, D("379.5"));
}

TEST(SizeBuy, Table) {
  struct Row {
    const char* name;
    BuyPlan plan;
    const char* usdt;  // the USDT on hand before the buy
    // Deficit over ask, cut down to whole steps: 1001.1 / 100 = 10.011 gives 10 at a step of 1. A
    // negative deficit gives 0.
    const char* wanted;
    // True only where the wanted quantity reaches the minimum order, so a buy that cannot be
    // placed costs no balance read.
    bool funding_read;
    // The spend factor keeps part of the cash back: 100 USDT at 50 would pay for 2, but 1.99 is
    // bought.
    const char* quantity;
    bool order;
    // False when 9 of 10 are bought, since 1001.1 USDT covers 10 * 100 and only the spend factor
    // costs the last step.
    bool underfunded;
  };
  const Row rows[] = {
      {"fully funded", plan("A", "500"), "10000", "5", true, "5", true, false},
      {"short by less than a step after the spend factor", plan("A", "1001.1", "100", "1", "1"),
       "1001.1", "10", true, "9", true, false},
      {"limited by the cash on hand", plan("A", "990", "50"), "100", "19.8", true, "1.99", true,
       true},
      {"cash for less than one minimum order", plan("A", "25", "50"), "0.5", "0.5", true, "0",
       false, true},
      {"less than one minimum order wanted", plan("A", "0.5", "100", "0.01", "0.01"), "1000", "0",
       false, "0", false, false},
      {"a step wanted but below the minimum order", plan("A", "50", "100", "0.1", "1"), "1000",
       "0.5", false, "0.5", false, false},
      {"at or above target", plan("A", "-30"), "1000", "0", false, "0", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto wanted = wanted_quantity(row.plan);
    ASSERT_TRUE(wanted);
    EXPECT_EQ(*wanted, D(row.wanted));
    EXPECT_EQ(needs_funding_check(row.plan, *wanted), row.funding_read);
    // Left empty when no funding check is needed, so size_buy must also cope without a cash
    // figure. The cash given in those rows is never used.
    std::optional<Decimal> usdt;
    if (needs_funding_check(row.plan, *wanted)) usdt = D(row.usdt);
    auto b = size_buy(row.plan, *wanted, usdt);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->quantity, D(row.quantity));
    EXPECT_EQ(b->order, row.order);
    EXPECT_EQ(b->underfunded, row.underfunded);
  }
}

}  // namespace
