/*
 * Starts demo markets and checks them the way a client sees them, by HTTP requests to the exchange
 * and signal URLs a market hands out, against what the pricing and curve functions return when
 * called directly. Each market is pinned to a fixed date through its options, so no expectation
 * depends on the day of the run. A market carries state: next_quarter publishes new holdings and
 * moves prices, so hashes and quotes to be compared are read before that call and again after it.
 * The curve tests share one checker, fed both with served curves and with curves built directly
 * from other figures.
 */
#include "tools/demo/demo_market.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/src/strategy_catalog.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"

namespace {

using kelvro_base::CalendarDate;
using kelvro_demo::Decimal;
using kelvro_demo::DemoMarket;
using kelvro_demo::MarketOptions;

// The parse result is dereferenced unchecked, so the text has to be a valid decimal.
Decimal D(const char* text) { return *Decimal::parse(text); }

// The best ask the exchange simulator quotes for a ticker, as a client
// reads it; none when the token is not listed or has no book.
std::optional<Decimal> quoted_ask(DemoMarket& market, const std::string& ticker) {
  kelvro_base::CurlHttpClient http;
  kelvro_base::HttpRequest req;
  // The ticker is wrapped into an instrument id: AAPL is asked for as XAAPL-USDT.
  req.url = market.okx().url() + "/api/v5/market/books?instId=X" + ticker + "-USDT";
  auto res = http.send(req);
  if (!res || res->status != 200) return std::nullopt;
  auto body = kelvro_base::parse_json(res->body);
  // The exchange reports errors in the body as well as in the HTTP status, so a 200 counts only
  // with code "0". A body without a code falls back to "" and is treated as no quote.
  if (!body || !body->is_object() || body->value("code", "") != "0") return std::nullopt;
  const auto& data = (*body)["data"];
  // Order matters here: each emptiness check has to come before the element 0 it guards is read.
  if (!data.is_array() || data.empty() || !data[0]["asks"].is_array() || data[0]["asks"].empty())
    return std::nullopt;
  // The first ask level is the best one, and its element 0 is the price, sent as text.
  auto px = Decimal::parse(data[0]["asks"][0][0].get<std::string>());
  if (!px) return std::nullopt;
  return *px;
}

// Joins the holdings of all strategies in catalogue order. A strategy with nothing published is
// skipped, and a symbol held by two strategies appears twice, which only means it is quoted twice.
std::vector<std::string> held(DemoMarket& market) {
  std::vector<std::string> out;
  for (auto sid : kelvro_signal_sim::kStrategies) {
    auto latest = market.signal().latest(std::string(sid));
    if (!latest) continue;
    for (const auto& h : latest->spec.holdings) out.push_back(h.symbol);
  }
  return out;
}

// Today in the middle of a quarter, with one quarter left to publish.
MarketOptions one_quarter_behind() {
  MarketOptions o;
  // This day lies in the quarter that began on 2026-10-01. Being one quarter behind leaves exactly
  // that quarter to publish, which is the date the tests below expect.
  o.today = CalendarDate::from_ymd(2026, 11, 20);
  o.quarters_behind = 1;
  return o;
}

TEST(DemoMarket, EveryTickerAStrategyHoldsIsQuotedBeforeAndAfterTheNextQuarter) {
  auto market = DemoMarket::start(one_quarter_behind());
  ASSERT_TRUE(market) << market.error();
  for (const auto& t : held(**market)) {
    // An empty optional never equals a price, so a ticker that is not listed or has no book fails
    // here too.
    EXPECT_EQ(quoted_ask(**market, t), kelvro_demo::opening_ask(t)) << t;
  }
  auto steps = (*market)->next_quarter();
  ASSERT_TRUE(steps) << steps.error();
  for (const auto& step : *steps) {
    // Fatal rather than EXPECT, because added[0] is read right after it.
    ASSERT_EQ(step.added.size(), 1u) << step.strategy_id;
    EXPECT_TRUE(quoted_ask(**market, step.added[0])) << step.added[0];
  }
  // The holdings are read afresh, since the step has replaced names in them. The 1 is the number
  // of quarters moved since the start.
  for (const auto& t : held(**market)) {
    EXPECT_EQ(quoted_ask(**market, t), kelvro_demo::ask_after(t, 1)) << t;
  }
}

TEST(DemoMarket, NextQuarterPublishesEveryStrategyUntilTheQuarterLiesAhead) {
  auto started = DemoMarket::start(one_quarter_behind());
  ASSERT_TRUE(started) << started.error();
  DemoMarket& market = **started;
  EXPECT_EQ(market.next_effective_from(), "2026-10-01");
  EXPECT_EQ(market.quarters_left(), 1);

  std::map<std::string, std::string> before;
  for (auto sid : kelvro_signal_sim::kStrategies) {
    // Taken before the step, because afterwards latest() answers with the new publication and the
    // old hash is gone.
    before[std::string(sid)] = market.signal().latest(std::string(sid))->hash;
  }
  auto steps = market.next_quarter();
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), kelvro_signal_sim::kStrategies.size());
  for (const auto& step : *steps) {
    const auto latest = market.signal().latest(step.strategy_id);
    ASSERT_TRUE(latest);
    // The step's own report has to match what the signal service now serves, and the next check
    // makes sure that this is really a new artifact.
    EXPECT_EQ(step.artifact_hash, latest->hash);
    EXPECT_NE(step.artifact_hash, before[step.strategy_id]);
    EXPECT_EQ(step.effective_from, "2026-10-01");
    EXPECT_EQ(step.dropped.size(), 1u);
  }
  EXPECT_EQ(market.quarters_left(), 0);
  // With 2026-10-01 published, the next start is 2027-01-01. That is after the pinned 2026-11-20,
  // hence no quarters left.
  EXPECT_EQ(market.next_effective_from(), "2027-01-01");

  // The next one would not be effective yet: refused, and nothing moves.
  const std::string ticker = held(market).front();
  // A quote is kept along with the hashes below, so that the refusal is checked against prices as
  // well as publications.
  const auto ask = quoted_ask(market, ticker);
  std::map<std::string, std::string> published;
  for (auto sid : kelvro_signal_sim::kStrategies) {
    published[std::string(sid)] = market.signal().latest(std::string(sid))->hash;
  }
  auto refused = market.next_quarter();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("2027-01-01"), std::string::npos) << refused.error();
  for (auto sid : kelvro_signal_sim::kStrategies) {
    EXPECT_EQ(market.signal().latest(std::string(sid))->hash, published[std::string(sid)]);
  }
  EXPECT_EQ(quoted_ask(market, ticker), ask);
}

TEST(DemoMarket, QuarterlyMovesStayWithinTheirBandInCentsAndAboveADollar) {
  // The last name is meant to be on no list, yet it must get a price under the same rules as the
  // others.
  for (const char* ticker : {"AAPL", "NOW", "T", "NOT-A-LISTED-SHARE"}) {
    Decimal previous = kelvro_demo::ask_after(ticker, 0);
    EXPECT_EQ(previous, kelvro_demo::opening_ask(ticker)) << ticker;
    EXPECT_GE(previous, D("20")) << ticker;
    for (int q = 1; q <= 40; ++q) {
      const Decimal ask = kelvro_demo::ask_after(ticker, q);
      // A price equal to its own rounding to two places is in whole cents.
      EXPECT_EQ(ask, ask.round_dp(2)) << ticker << " " << q;
      EXPECT_GE(ask, D("1")) << ticker << " " << q;
      // -10 % to +12 %, before rounding to the cent.
      EXPECT_GE(ask, *previous.mul(D("0.9"))->sub(D("0.01"))) << ticker << " " << q;
      // After an ask of 100.00 the next may lie from 89.99 to 112.01; the extra cent on each side
      // allows for rounding.
      EXPECT_LE(ask, *previous.mul(D("1.12"))->add(D("0.01"))) << ticker << " " << q;
      // The band is relative to the quarter before, so the base moves along with every step.
      previous = ask;
    }
  }
}

// --- backtest curves ---

using Points = std::vector<std::pair<std::string, std::string>>;

// The strategy's curve as a client reads it from the signal service: none
// when it answers anything but 200 with points.
std::optional<Points> served_curve(DemoMarket& market, const std::string& strategy_id) {
  kelvro_base::CurlHttpClient http;
  kelvro_base::HttpRequest req;
  req.url = market.signal().url() + "/v1/backtest/curve?strategy_id=" + strategy_id;
  req.headers.emplace_back("Authorization", "Bearer " + market.signal().token());
  auto res = http.send(req);
  if (!res || res->status != 200) return std::nullopt;
  auto body = kelvro_base::parse_json(res->body);
  // The answer must name the strategy asked for; a curve labelled with another id counts as none.
  if (!body || !body->is_object() || body->value("strategy_id", "") != strategy_id ||
      !(*body)["points"].is_array())
    return std::nullopt;
  Points out;
  for (const auto& p : (*body)["points"]) {
    // Equity has to arrive as text. A JSON number could lose digits, and the checks below compare
    // decimals exactly.
    if (!p.is_object() || !p["as_of"].is_string() || !p["equity"].is_string()) return std::nullopt;
    out.emplace_back(p["as_of"].get<std::string>(), p["equity"].get<std::string>());
  }
  return out;
}

// "+735.11%" → 7.3511, as a person reads the card.
Decimal card_fraction(std::string_view text) {
  // EXPECT rather than ASSERT: a fatal assertion returns void, which a function with a result
  // cannot do.
  EXPECT_EQ(text.back(), '%') << text;
  // The view need not be null-terminated, so it is copied into a string before c_str() is taken.
  return *D(std::string(text.substr(0, text.size() - 1)).c_str()).div(Decimal::from_int(100));
}

// What the chart of these points says against the card's figures, each
// checked exactly: the months it covers (last days, none missing), the
// cumulative return from the first point to the last, and the deepest fall
// below an earlier high.
void expect_agrees_with_card(const Points& points, std::string_view first_month,
                             std::string_view last_month, std::string_view total_return,
                             std::string_view max_drawdown) {
  // front() and back() below need points to exist. A fatal failure leaves only this helper, not
  // the test that called it.
  ASSERT_GE(points.size(), 2u);
  EXPECT_EQ(points.front().first.substr(0, 7), first_month);
  EXPECT_EQ(points.back().first.substr(0, 7), last_month);
  std::vector<Decimal> equity;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& [as_of, text] = points[i];
    auto date = CalendarDate::parse(as_of);
    ASSERT_TRUE(date) << as_of;
    // Tests for a month's end without a table of lengths: 2026-07-31 plus one day is 2026-08-01,
    // whose day part is "01".
    EXPECT_EQ(date->plus_days(1).to_string().substr(8), "01") << as_of << " is no month's last day";
    if (i > 0) {
      // The day after the previous point starts this point's month.
      auto previous = CalendarDate::parse(points[i - 1].first);
      // 2026-01-31 plus one day falls in 2026-02, the month of the next point. A skipped or
      // repeated month breaks the match.
      EXPECT_EQ(previous->plus_days(1).to_string().substr(0, 7), as_of.substr(0, 7)) << as_of;
    }
    auto value = Decimal::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_TRUE(value->is_positive()) << text;
    equity.push_back(*value);
  }
  // last = first × (1 + return), exactly.
  const Decimal first = equity.front();
  // Compares the gain instead of the end value: from 1, "+735.11%" requires a gain of 7.3511 and
  // so an end at 8.3511.
  EXPECT_EQ(*equity.back().sub(first), *first.mul(card_fraction(total_return)))
      << equity.back().to_string() << " after " << first.to_string() << " vs " << total_return;
  // Every point at or above (1 - drawdown) × the highest before it, one on it.
  const Decimal keep = *Decimal::from_int(1).sub(card_fraction(max_drawdown));
  Decimal high = first;
  int on_the_floor = 0;
  for (std::size_t i = 0; i < equity.size(); ++i) {
    // The high is raised before the floor is taken, so a new peak is measured against itself. With
    // a 0% drawdown the floor is the high, and any fall at all fails.
    high = std::max(high, equity[i]);
    const Decimal floor = *high.mul(keep);
    EXPECT_GE(equity[i], floor) << points[i].first << " falls deeper than " << max_drawdown;
    if (equity[i] == floor) ++on_the_floor;
  }
  // Staying above the floor is not enough: the stated drawdown has to be reached exactly at least
  // once.
  EXPECT_GE(on_the_floor, 1) << "no fall reaches " << max_drawdown;
}

TEST(DemoMarket, EveryCardsCurveCoversTheCardsPeriodAndEndsAtTheCardsFigures) {
  auto market = DemoMarket::start(one_quarter_behind());
  ASSERT_TRUE(market) << market.error();
  // Another day and another lag publish the same curves: they are the
  // backtest's, not the demo calendar's.
  MarketOptions later;
  later.today = CalendarDate::from_ymd(2031, 2, 3);
  later.quarters_behind = 7;
  auto other = DemoMarket::start(later);
  ASSERT_TRUE(other) << other.error();
  for (const auto& card : kelvro_shell::kStrategyCatalog) {
    SCOPED_TRACE(std::string(card.id));
    const auto curve = served_curve(**market, std::string(card.id));
    ASSERT_TRUE(curve);
    expect_agrees_with_card(*curve, kelvro_shell::kBacktestFirstMonth,
                            kelvro_shell::kBacktestLastMonth, card.total_return_pct,
                            card.max_drawdown_pct);
    // Exactly 1 at the start: every point reads as "so much per 1 invested".
    EXPECT_EQ(curve->front().second, "1");
    EXPECT_EQ(served_curve(**other, std::string(card.id)), curve);
  }
}

TEST(DemoMarket, CurvesFitOtherFiguresAndPeriodsToo) {
  struct Case {
    const char* first;
    const char* last;
    const char* total;
    const char* drawdown;
  };
  // The row from 2019-11 to 2020-03 gives five points, one of them on 29 February 2020.
  const std::vector<Case> cases = {
      {"2023-07", "2026-07", "+735.11%", "7.41%"},   {"2023-07", "2026-07", "+12.50%", "3.00%"},
      {"2023-07", "2026-07", "+970.22%", "0%"},  // never below an earlier high
      {"2019-11", "2020-03", "+4%", "1.5%"},     // the shortest: across a new year
      {"2016-01", "2025-10", "+646.53%", "22.125%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " → " + c.last + " " + c.total + " " + c.drawdown);
    auto curve =
        kelvro_demo::backtest_curve("composite_equal_k10", c.first, c.last, c.total, c.drawdown);
    ASSERT_TRUE(curve) << curve.error();
    expect_agrees_with_card(*curve, c.first, c.last, c.total, c.drawdown);
  }
  // Each strategy draws its own path, and the same one every time.
  auto a = kelvro_demo::backtest_curve("value_tilt_k10", "2023-07", "2026-07", "+780.34%", "5.77%");
  auto b =
      kelvro_demo::backtest_curve("momentum_only_k10", "2023-07", "2026-07", "+780.34%", "5.77%");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      kelvro_demo::backtest_curve("value_tilt_k10", "2023-07", "2026-07", "+780.34%", "5.77%"), a);
}

TEST(DemoMarket, FiguresOrMonthsACurveCannotShowAreRefusedAndSaySo) {
  struct Case {
    const char* first;
    const char* last;
    const char* total;
    const char* drawdown;
    const char* says;
  };
  // The last column is text the error must contain, naming the figure at fault. A return of -100%
  // would end at zero and a drawdown of 100% would touch it, while equity has to stay positive.
  // The last row spans four months, one fewer than the shortest period accepted above.
  const std::vector<Case> cases = {
      {"2023-07", "2026-07", "735.11", "7.41%", "누적 수익률"},
      {"2023-07", "2026-07", "+7,35.11%", "7.41%", "누적 수익률"},
      {"2023-07", "2026-07", "-100%", "7.41%", "누적 수익률"},
      {"2023-07", "2026-07", "-150.5%", "7.41%", "누적 수익률"},
      {"2023-07", "2026-07", "%", "7.41%", "누적 수익률"},
      {"2023-07", "2026-07", "+735.11%", "100%", "최대 낙폭"},
      {"2023-07", "2026-07", "+735.11%", "-1%", "최대 낙폭"},
      {"2023-07", "2026-07", "+735.11%", "", "최대 낙폭"},
      {"2023-13", "2026-07", "+735.11%", "7.41%", "기간"},
      {"2023-7", "2026-07", "+735.11%", "7.41%", "기간"},
      {"2023-07", "2026-07-31", "+735.11%", "7.41%", "기간"},
      {"2026-07", "2023-07", "+735.11%", "7.41%", "기간"},
      {"2026-04", "2026-07", "+735.11%", "7.41%", "기간"},  // too short for a fall and a rise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " → " + c.last + " " + c.total + " " + c.drawdown);
    auto curve =
        kelvro_demo::backtest_curve("value_tilt_k10", c.first, c.last, c.total, c.drawdown);
    ASSERT_FALSE(curve);
    EXPECT_NE(curve.error().find(c.says), std::string::npos) << curve.error();
    // rfind from position 0 can match only at the very start, so this checks for a prefix: the
    // message opens with the strategy id.
    EXPECT_EQ(curve.error().rfind("value_tilt_k10: ", 0), 0u) << curve.error();
  }
}

}  // namespace
