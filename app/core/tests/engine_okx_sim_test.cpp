// The real engine over the real OKX broker and HTTP transport, against the
// simulated exchange on loopback; the artifacts come from a scripted source
// and are signed with the test key. The broker never pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"
#include "base/src/log.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using namespace engine_fakes;
using kelvro_base::CalendarDate;
using kelvro_core::CoreError;
using kelvro_core::KelvroCore;
using kelvro_core::PollOutcome;
using kelvro_okx_sim::Fault;
using kelvro_okx_sim::FaultRule;
using kelvro_okx_sim::OkxSim;
using kelvro_okx_sim::TokenSpec;

constexpr const char* kOrderPath = "/api/v5/trade/order";

// Log lines of the broker that name a clock offset of about `seconds`.
std::size_t count_clock_lines(const kelvro_testing::CapturingSink& sink,
                              const std::string& seconds) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) {
    if (r.message != "컴퓨터 시계가 거래소 시각과 다름 — 거래소 시각으로 보정해 계속") continue;
    const std::string got = r.field("offset_seconds");
    auto near = [&](long d) { return got == std::to_string(std::stol(seconds) + d); };
    if (near(0) || near(1) || near(-1)) ++n;
  }
  return n;
}

// One exchange, one journal, and engines opened over them.
struct SimEngine {
  OkxSim sim;
  kelvro_testing::TempDir dir{"kelvro-engine-sim"};
  std::shared_ptr<SourceScript> source = std::make_shared<SourceScript>();
  std::optional<KelvroCore> core;

  KelvroCore& open() {
    core.reset();
    auto transport = kelvro_brokers::NetTransport::with_base_url(sim.url());
    EXPECT_TRUE(transport.has_value());
    if (!transport) std::abort();
    auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
        std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)),
        sim.api_credentials(), kelvro_brokers::OkxTimings::zero());
    auto opened = KelvroCore::open_for_account(dir.path() / "kelvro.db", std::move(broker),
                                               std::make_unique<ScriptedSource>(source),
                                               verification_key(), test_account());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    if (!opened) std::abort();
    core.emplace(std::move(*opened));
    return *core;
  }

  std::string serve(const ArtifactDoc& doc) {
    source->current = signed_artifact(doc);
    return hash_of(*source->current);
  }

  std::size_t buys() const {
    std::size_t n = 0;
    for (const auto& o : sim.orders()) n += o.side == "buy" ? 1 : 0;
    return n;
  }
};

// An order the exchange took but whose answer the client cannot read as a
// refusal must leave the run pending: read as "all rejected" it would abort
// the intent, and the next cycle would buy the same artifact again.
TEST(EngineOnOkxSim, AnOrderOfUnknownOutcomeIsNeverBoughtTwice) {
  struct Row {
    const char* name;
    Fault fault;
  };
  const std::vector<Row> rows = {
      {"envelope code is a number",
       Fault::rewrite_answer(
           200, R"({"code":0,"msg":"","data":[{"ordId":"1","sCode":"0","sMsg":""}]})")},
      {"envelope without a code", Fault::rewrite_answer(200, R"({"msg":"","data":[]})")},
      {"empty object", Fault::rewrite_answer(200, "{}")},
      {"null", Fault::rewrite_answer(200, "null")},
      {"timeout code with HTTP 400",
       Fault::rewrite_answer(400, R"({"msg":"API endpoint request timeout ","code":"50004"})")},
      {"order timed out with HTTP 400",
       Fault::rewrite_answer(
           400, R"({"code":"1","msg":"","data":[{"sCode":"51149","sMsg":"Order timed out"}]})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimEngine e;
    e.sim.set_balance("USDT", dec("1000"));
    e.sim.add_stock_token(TokenSpec{"AAPL", dec("99.9"), dec("100")});
    ASSERT_TRUE(e.sim.start());
    ArtifactDoc doc;
    doc.holdings = {{"AAPL", "1"}};
    const std::string hash = e.serve(doc);
    auto& core = e.open();
    e.sim.script_fault(FaultRule{"POST", kOrderPath, 1, row.fault});

    auto first = core.run_cycle(at_noon("2026-05-04"));
    ASSERT_FALSE(first.has_value()) << "the run must not end as refused";
    EXPECT_EQ(first.error().kind(), CoreError::Kind::Broker);
    EXPECT_EQ(core.pending(), std::vector<std::string>{hash});
    EXPECT_EQ(e.buys(), 1u);
    EXPECT_EQ(e.sim.orders()[0].state, "filled") << "the exchange did take the order";

    for (int i = 1; i <= 2; ++i) {
      auto next = core.run_cycle(at_noon("2026-05-04") + std::chrono::minutes(5 * i));
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().kind(), CoreError::Kind::PendingIntents);
    }
    EXPECT_EQ(e.buys(), 1u) << "no second buy";
    EXPECT_EQ(core.pending(), std::vector<std::string>{hash});
  }
}

// ---- an exchange whose clock is two hours off this computer's ---------------

// The cycle reads the exchange's clock first, signs every request with it and
// dates the artifact by it: the run executes on the exchange's day, not the
// computer's, and sends each order once.
TEST(EngineOnOkxSim, AClockTwoHoursOffTradesOnTheExchangesDayWithOneOrderEach) {
  using std::chrono::hours;
  const auto midnight = CalendarDate::from_ymd(2026, 5, 5).midnight();
  struct Row {
    const char* name;
    int exchange_ahead;  // hours
    kelvro_core::TimePoint local;
    PollOutcome::Kind want;
  };
  const std::vector<Row> rows = {
      {"ahead: the exchange's day has begun", 2, midnight - hours(1), PollOutcome::Kind::Executed},
      {"ahead: not even the exchange's day yet", 2, midnight - hours(3), PollOutcome::Kind::Idle},
      {"behind: the computer's day has begun, the exchange's not", -2, midnight + hours(1),
       PollOutcome::Kind::Idle},
      {"behind: the exchange's day has begun too", -2, midnight + hours(3),
       PollOutcome::Kind::Executed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kelvro_testing::CapturingSink sink;
    SimEngine e;
    e.sim.set_balance("USDT", dec("1000"));
    e.sim.add_stock_token(TokenSpec{"AAPL", dec("99.9"), dec("100")});
    e.sim.add_stock_token(TokenSpec{"MSFT", dec("199.9"), dec("200")});
    e.sim.set_clock_offset(hours(row.exchange_ahead));
    ASSERT_TRUE(e.sim.start());
    ArtifactDoc doc;
    doc.as_of = "2026-05-04";
    doc.effective_from = "2026-05-05";
    doc.holdings = {{"AAPL", "0.6"}, {"MSFT", "0.4"}};
    const std::string hash = e.serve(doc);
    auto& core = e.open();

    auto r = core.run_cycle(row.local);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome.kind, row.want);
    ASSERT_TRUE(core.clock_offset().has_value());
    EXPECT_LT(std::chrono::abs(*core.clock_offset() - hours(row.exchange_ahead)),
              std::chrono::seconds(5));
    const std::size_t orders = row.want == PollOutcome::Kind::Executed ? 2u : 0u;
    EXPECT_EQ(e.sim.orders().size(), orders);
    EXPECT_EQ(e.sim.request_count("POST", kOrderPath), orders);
    for (const auto& req : e.sim.requests()) EXPECT_NE(req.status, 401) << req.target;
    EXPECT_EQ(count_clock_lines(sink, std::to_string(row.exchange_ahead * 3600)), 1u)
        << "the run's log names the offset";

    // Two hours later the exchange's day has begun in every row: an artifact
    // that waited executes now, one that ran is not traded again.
    auto again = core.run_cycle(row.local + hours(2));
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->outcome.kind, row.want == PollOutcome::Kind::Executed
                                       ? PollOutcome::Kind::AlreadyExecuted
                                       : PollOutcome::Kind::Executed);
    EXPECT_EQ(again->outcome.hash, hash);
    EXPECT_EQ(e.sim.orders().size(), 2u);
    EXPECT_EQ(e.sim.request_count("POST", kOrderPath), 2u);
    EXPECT_TRUE(core.pending().empty());
  }
}

// ---- quarterly rebalancing with no fault ------------------------------------

struct Ticker {
  const char* symbol;
  const char* ask;
  const char* lot_sz;
  const char* min_sz;
};

// Size steps from coarse to fine; some instruments need more than one step
// for a minimum order.
constexpr Ticker kTickers[] = {
    {"AAPL", "230.00", "0.001", "0.001"}, {"MSFT", "420.00", "0.01", "0.01"},
    {"NVDA", "135.00", "0.1", "0.1"},     {"GOOG", "172.00", "0.0001", "0.0001"},
    {"AMZN", "200.00", "0.01", "0.1"},    {"META", "580.00", "0.001", "0.01"},
    {"TSLA", "250.00", "0.1", "1"},
};

const Decimal kSpread = *Decimal::parse("0.10");

void set_quote(OkxSim& sim, const std::string& symbol, const Decimal& ask) {
  const std::string inst = "X" + symbol + "-USDT";
  sim.set_book(inst, {{*ask.sub(kSpread), Decimal::from_int(1000000)}},
               {{ask, Decimal::from_int(1000000)}});
}

// Weights over five of the seven tickers, four decimals, summing to exactly 1.
std::vector<std::pair<std::string, std::string>> random_holdings(std::mt19937_64& rng) {
  std::vector<std::string> symbols;
  for (const auto& t : kTickers) symbols.push_back(t.symbol);
  for (std::size_t i = symbols.size() - 1; i > 0; --i)
    std::swap(symbols[i], symbols[rng() % (i + 1)]);
  symbols.resize(5);
  std::vector<std::uint64_t> raw;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    raw.push_back(1 + rng() % 100);
    total += raw.back();
  }
  std::vector<std::pair<std::string, std::string>> out;
  std::uint64_t used = 0;  // in units of 0.0001
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    std::uint64_t w = i + 1 < symbols.size() ? raw[i] * 10000 / total : 10000 - used;
    used += w;
    out.emplace_back(symbols[i], Decimal::from_parts(false, w, 4)->to_string());
  }
  return out;
}

// Prices move by up to 10 % either way, kept to the cent and above the spread.
void move_prices(OkxSim& sim, std::vector<Decimal>& asks, std::mt19937_64& rng) {
  for (std::size_t i = 0; i < asks.size(); ++i) {
    std::int64_t bp = static_cast<std::int64_t>(rng() % 2001) - 1000;  // -10.00 % .. +10.00 %
    Decimal factor = *Decimal::from_int(10000 + bp).div(Decimal::from_int(10000));
    asks[i] = asks[i].mul(factor)->round_dp(2);
    if (asks[i] < Decimal::from_int(1)) asks[i] = Decimal::from_int(1);
    set_quote(sim, kTickers[i].symbol, asks[i]);
  }
}

std::size_t count_messages(const kelvro_testing::CapturingSink& sink, const std::string& text,
                           const char* field = nullptr) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) {
    if (r.target != "kelvro_brokers::okx" || r.message != text) continue;
    if (field && r.field(field).empty()) continue;
    ++n;
  }
  return n;
}

// Eight quarters of random artifacts against an exchange that behaves, with
// and without a taker fee: every run ends executed with nothing pending, even
// though the last buys are limited by the cash on hand and fees leave
// holdings that are not whole size steps.
TEST(EngineOnOkxSim, EightQuartersOfRandomArtifactsAllExecute) {
  struct Row {
    const char* name;
    const char* taker_fee;
    std::uint64_t seed;
  };
  const std::vector<Row> rows = {
      {"no fee", "0", 20260101},
      {"0.1 % taker fee", "0.001", 20260101},
      {"0.1 % taker fee, other draws", "0.001", 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 rng(row.seed);
    SimEngine e;
    e.sim.set_balance("USDT", dec("10000"));
    e.sim.set_taker_fee(dec(row.taker_fee));
    std::vector<Decimal> asks;
    for (const auto& t : kTickers) {
      asks.push_back(dec(t.ask));
      e.sim.add_stock_token(
          TokenSpec{t.symbol, *dec(t.ask).sub(kSpread), dec(t.ask), dec(t.lot_sz), dec(t.min_sz)});
    }
    ASSERT_TRUE(e.sim.start());
    auto& core = e.open();
    kelvro_testing::CapturingSink sink;

    std::optional<std::string> prev;
    CalendarDate day = CalendarDate::from_ymd(2026, 1, 5);
    for (int quarter = 1; quarter <= 8; ++quarter) {
      SCOPED_TRACE("quarter " + std::to_string(quarter));
      if (quarter > 1) move_prices(e.sim, asks, rng);
      ArtifactDoc doc;
      doc.as_of = day.plus_days(-1).to_string();
      doc.effective_from = day.to_string();
      doc.holdings = random_holdings(rng);
      doc.prev = prev;
      const std::string hash = e.serve(doc);

      auto r = core.run_cycle(day.midnight() + std::chrono::hours(12));
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(r->outcome.kind, PollOutcome::Kind::Executed) << r->outcome.message;
      EXPECT_EQ(r->outcome.hash, hash);
      EXPECT_TRUE(core.pending().empty());
      EXPECT_FALSE(core.take_alarm().has_value());
      prev = hash;
      day = day.plus_days(91);
    }
    for (const auto& o : e.sim.orders()) EXPECT_EQ(o.state, "filled") << o.body;
    for (const auto& [ccy, b] : e.sim.balances()) {
      EXPECT_FALSE(b.avail.is_negative()) << ccy;
      EXPECT_TRUE(b.frozen.is_zero()) << ccy;
    }
    // The runs did meet both shortfalls, and named them.
    EXPECT_GT(count_messages(sink, "USDT 부족으로 목표보다 적게 매수 — 가능한 만큼으로 정산"), 0u);
    if (std::string(row.taker_fee) != "0") {
      EXPECT_GT(
          count_messages(sink, "목표에 못 미친 채 정산된 종목 — 다음 실행을 막지 않음", "residues"),
          0u);
    }
  }
}

}  // namespace
