#include "tools/demo/demo_market.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/src/http.hpp"
#include "base/src/json.hpp"

namespace {

using kelvro_base::CalendarDate;
using kelvro_demo::Decimal;
using kelvro_demo::DemoMarket;
using kelvro_demo::MarketOptions;

Decimal D(const char* text) { return *Decimal::parse(text); }

// The best ask the exchange simulator quotes for a ticker, as a client
// reads it; none when the token is not listed or has no book.
std::optional<Decimal> quoted_ask(DemoMarket& market, const std::string& ticker) {
  kelvro_base::CurlHttpClient http;
  kelvro_base::HttpRequest req;
  req.url = market.okx().url() + "/api/v5/market/books?instId=X" + ticker + "-USDT";
  auto res = http.send(req);
  if (!res || res->status != 200) return std::nullopt;
  auto body = kelvro_base::parse_json(res->body);
  if (!body || !body->is_object() || body->value("code", "") != "0") return std::nullopt;
  const auto& data = (*body)["data"];
  if (!data.is_array() || data.empty() || !data[0]["asks"].is_array() || data[0]["asks"].empty())
    return std::nullopt;
  auto px = Decimal::parse(data[0]["asks"][0][0].get<std::string>());
  if (!px) return std::nullopt;
  return *px;
}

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
  o.today = CalendarDate::from_ymd(2026, 11, 20);
  o.quarters_behind = 1;
  return o;
}

TEST(DemoMarket, EveryTickerAStrategyHoldsIsQuotedBeforeAndAfterTheNextQuarter) {
  auto market = DemoMarket::start(one_quarter_behind());
  ASSERT_TRUE(market) << market.error();
  for (const auto& t : held(**market)) {
    EXPECT_EQ(quoted_ask(**market, t), kelvro_demo::opening_ask(t)) << t;
  }
  auto steps = (*market)->next_quarter();
  ASSERT_TRUE(steps) << steps.error();
  for (const auto& step : *steps) {
    ASSERT_EQ(step.added.size(), 1u) << step.strategy_id;
    EXPECT_TRUE(quoted_ask(**market, step.added[0])) << step.added[0];
  }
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
    before[std::string(sid)] = market.signal().latest(std::string(sid))->hash;
  }
  auto steps = market.next_quarter();
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), kelvro_signal_sim::kStrategies.size());
  for (const auto& step : *steps) {
    const auto latest = market.signal().latest(step.strategy_id);
    ASSERT_TRUE(latest);
    EXPECT_EQ(step.artifact_hash, latest->hash);
    EXPECT_NE(step.artifact_hash, before[step.strategy_id]);
    EXPECT_EQ(step.effective_from, "2026-10-01");
    EXPECT_EQ(step.dropped.size(), 1u);
  }
  EXPECT_EQ(market.quarters_left(), 0);
  EXPECT_EQ(market.next_effective_from(), "2027-01-01");

  // The next one would not be effective yet: refused, and nothing moves.
  const std::string ticker = held(market).front();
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
  for (const char* ticker : {"AAPL", "NOW", "T", "NOT-A-LISTED-SHARE"}) {
    Decimal previous = kelvro_demo::ask_after(ticker, 0);
    EXPECT_EQ(previous, kelvro_demo::opening_ask(ticker)) << ticker;
    EXPECT_GE(previous, D("20")) << ticker;
    for (int q = 1; q <= 40; ++q) {
      const Decimal ask = kelvro_demo::ask_after(ticker, q);
      EXPECT_EQ(ask, ask.round_dp(2)) << ticker << " " << q;
      EXPECT_GE(ask, D("1")) << ticker << " " << q;
      // -10 % to +12 %, before rounding to the cent.
      EXPECT_GE(ask, *previous.mul(D("0.9"))->sub(D("0.01"))) << ticker << " " << q;
      EXPECT_LE(ask, *previous.mul(D("1.12"))->add(D("0.01"))) << ticker << " " << q;
      previous = ask;
    }
  }
}

}  // namespace
