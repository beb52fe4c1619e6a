#include "tools/demo/demo_market.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kelvro_demo {

namespace {

using kelvro_base::CalendarDate;
using kelvro_base::fail;

Decimal D(const char* text) { return *Decimal::parse(text); }

// FNV-1a: a stable spread of made-up figures, the same on every machine.
std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

struct Quote {
  std::string_view ticker;
  const char* ask;
};

// Round figures near where these shares traded lately, so the demo's
// holdings read like a real account's.
constexpr Quote kOpeningAsks[] = {
    {"AAPL", "230.00"}, {"MSFT", "420.00"}, {"NVDA", "135.00"}, {"GOOGL", "172.00"},
    {"AMZN", "200.00"}, {"META", "580.00"}, {"AVGO", "170.00"}, {"COST", "900.00"},
    {"JPM", "240.00"},  {"V", "310.00"},    {"MA", "520.00"},   {"LLY", "800.00"},
    {"UNH", "510.00"},  {"HD", "400.00"},   {"XOM", "115.00"},  {"CVX", "150.00"},
    {"BAC", "45.00"},   {"WFC", "70.00"},   {"PFE", "27.00"},   {"MRK", "100.00"},
    {"KO", "63.00"},    {"PEP", "160.00"},  {"CSCO", "57.00"},  {"INTC", "21.00"},
    {"VZ", "41.00"},    {"IBM", "225.00"},  {"T", "23.00"},     {"TSLA", "250.00"},
    {"NFLX", "880.00"}, {"AMD", "125.00"},  {"PLTR", "70.00"},  {"ORCL", "175.00"},
    {"CRM", "330.00"},  {"ADBE", "510.00"}, {"UBER", "72.00"},  {"NOW", "1000.00"},
};

const Decimal kCent = D("0.01");

}  // namespace

Decimal bid_for(const Decimal& ask) { return ask.sub(kCent).value_or(ask); }

void list_token(kelvro_okx_sim::OkxSim& okx, const std::string& ticker, const Decimal& ask) {
  okx.add_stock_token({ticker, bid_for(ask), ask});
}

void set_price(kelvro_okx_sim::OkxSim& okx, const std::string& ticker, const Decimal& ask) {
  const Decimal depth = Decimal::from_int(1000000);
  okx.set_book("X" + ticker + "-USDT", {{bid_for(ask), depth}}, {{ask, depth}});
}

Decimal opening_ask(std::string_view ticker) {
  for (const auto& q : kOpeningAsks) {
    if (q.ticker == ticker) return D(q.ask);
  }
  // 20.00 to 500.00 in cents.
  const auto cents = static_cast<std::int64_t>(2000 + stable_hash(ticker) % 48001);
  return Decimal::from_int(cents).div(Decimal::from_int(100)).value_or(Decimal::from_int(100));
}

Decimal ask_after(std::string_view ticker, int quarters) {
  Decimal ask = opening_ask(ticker);
  for (int q = 1; q <= quarters; ++q) {
    const std::string key = std::string(ticker) + "#" + std::to_string(q);
    // -1000 to +1200 basis points.
    const auto bp = static_cast<std::int64_t>(stable_hash(key) % 2201) - 1000;
    auto moved = ask.mul(Decimal::from_int(10000 + bp)).and_then([](const Decimal& v) {
      return v.div(Decimal::from_int(10000));
    });
    if (!moved) break;
    // Never below a dollar, so a long demo cannot reach a zero price.
    ask = std::max(moved->round_dp(2), Decimal::from_int(1));
  }
  return ask;
}

// --- the market ----------------------------------------------------------

DemoMarket::DemoMarket(MarketOptions options) : options_(std::move(options)) {}

DemoMarket::~DemoMarket() { stop(); }

kelvro_base::Result<std::unique_ptr<DemoMarket>, std::string> DemoMarket::start(
    MarketOptions options) {
  std::unique_ptr<DemoMarket> market(new DemoMarket(std::move(options)));

  kelvro_signal_sim::SimOptions sim;
  sim.populate = true;  // all three strategies, with their backtest curves
  sim.quarters_back = std::max(0, market->options_.quarters_behind);
  sim.today = market->options_.today;
  auto signal = kelvro_signal_sim::SignalSim::start(sim);
  if (!signal) return fail("신호 서버 시뮬레이터를 시작하지 못했습니다: " + signal.error());
  market->signal_ = std::move(*signal);

  market->okx_.set_balance("USDT", market->options_.usdt);
  {
    std::lock_guard lock(market->mu_);
    market->list_missing_tokens();
  }
  if (!market->okx_.start()) return fail(std::string("OKX 시뮬레이터를 시작하지 못했습니다"));
  return market;
}

void DemoMarket::stop() {
  okx_.stop();
  if (signal_) signal_->stop();
}

CalendarDate DemoMarket::today() const {
  return options_.today.value_or(CalendarDate::of(std::chrono::system_clock::now()));
}

kelvro_base::Result<CalendarDate, std::string> DemoMarket::next_date() const {
  // Every strategy moves on together, so the first one's chain dates them all.
  const std::string first(kelvro_signal_sim::kStrategies.front());
  auto latest = signal_->latest(first);
  if (!latest) return fail("게시된 아티팩트가 없습니다: " + first);
  auto effective = CalendarDate::parse(latest->spec.effective_from);
  if (!effective) return fail("아티팩트의 effective_from을 읽을 수 없습니다: " + first);
  return kelvro_signal_sim::next_quarter(*effective);
}

std::string DemoMarket::next_effective_from() const {
  auto next = next_date();
  return next ? next->to_string() : std::string();
}

int DemoMarket::quarters_left() const {
  auto next = next_date();
  if (!next) return 0;
  int left = 0;
  for (CalendarDate d = *next; d <= today(); d = kelvro_signal_sim::next_quarter(d)) ++left;
  return left;
}

kelvro_base::Result<std::vector<QuarterStep>, std::string> DemoMarket::next_quarter() {
  std::lock_guard lock(mu_);
  auto next = next_date();
  if (!next) return fail(next.error());
  if (*next > today()) {
    return fail("다음 분기(" + next->to_string() +
                ")가 아직 시작되지 않았습니다 — 데모에서 넘길 분기를 모두 넘겼습니다");
  }

  ++moves_;
  for (const auto& ticker : listed_) set_price(okx_, ticker, ask_after(ticker, moves_));

  std::vector<QuarterStep> steps;
  for (std::string_view sid : kelvro_signal_sim::kStrategies) {
    const std::string id(sid);
    const auto before = signal_->latest(id);
    auto published = signal_->advance(id);
    if (!published) return fail(id + ": " + published.error());
    QuarterStep step;
    step.strategy_id = id;
    step.artifact_hash = published->hash;
    step.effective_from = published->spec.effective_from;
    const auto held = [](const kelvro_signal_sim::ArtifactSpec& doc, const std::string& s) {
      return std::any_of(doc.holdings.begin(), doc.holdings.end(),
                         [&](const auto& h) { return h.symbol == s; });
    };
    if (before) {
      for (const auto& h : before->spec.holdings)
        if (!held(published->spec, h.symbol)) step.dropped.push_back(h.symbol);
      for (const auto& h : published->spec.holdings)
        if (!held(before->spec, h.symbol)) step.added.push_back(h.symbol);
    }
    steps.push_back(std::move(step));
  }
  list_missing_tokens();
  return steps;
}

void DemoMarket::list_missing_tokens() {
  for (std::string_view sid : kelvro_signal_sim::kStrategies) {
    for (const auto& published : signal_->chain(std::string(sid))) {
      for (const auto& h : published.spec.holdings) {
        if (!listed_.insert(h.symbol).second) continue;
        list_token(okx_, h.symbol, ask_after(h.symbol, moves_));
      }
    }
  }
}

}  // namespace kelvro_demo
