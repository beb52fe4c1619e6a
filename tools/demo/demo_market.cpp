#include "tools/demo/demo_market.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "app/shell/src/strategy_catalog.hpp"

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

// --- backtest curves -------------------------------------------------------

struct Month {
  int year = 0;
  unsigned month = 0;  // 1..12
};

// "YYYY-MM" with a real month; none otherwise.
std::optional<Month> parse_month(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  Month out;
  const char* begin = text.data();
  const auto year = std::from_chars(begin, begin + 4, out.year);
  const auto month = std::from_chars(begin + 5, begin + 7, out.month);
  if (year.ec != std::errc() || year.ptr != begin + 4 || month.ec != std::errc() ||
      month.ptr != begin + 7 || text[0] == '-' || text[5] == '-')
    return std::nullopt;
  if (out.month < 1 || out.month > 12) return std::nullopt;
  return out;
}

Month plus_months(Month m, int n) {
  const int index = m.year * 12 + static_cast<int>(m.month) - 1 + n;
  return Month{index / 12, static_cast<unsigned>(index % 12) + 1};
}

int months_between(Month from, Month to) {
  return (to.year - from.year) * 12 + static_cast<int>(to.month) - static_cast<int>(from.month);
}

CalendarDate last_day(Month m) {
  const Month next = plus_months(m, 1);
  return CalendarDate::from_ymd(next.year, next.month, 1).plus_days(-1);
}

// A card's percentage text ("+735.11%", "7.41%") as a fraction (7.3511,
// 0.0741); none unless it is a plain decimal followed by '%'.
std::optional<Decimal> percent_fraction(std::string_view text) {
  if (text.size() < 2 || text.back() != '%') return std::nullopt;
  auto value = Decimal::parse(text.substr(0, text.size() - 1));
  if (!value) return std::nullopt;
  auto fraction = value->div(Decimal::from_int(100));
  if (!fraction) return std::nullopt;
  return *fraction;
}

// Monthly paths keep six decimals: finer than any figure the page shows.
constexpr std::uint32_t kEquityDp = 6;
// Every month but the fall's two grows by the strategy's monthly growth
// times 1 ± up to this many hundredths: a path with texture that, growing,
// never falls by itself, so its one fall is its deepest.
constexpr std::int64_t kWobbleHundredths = 60;
// The falling month's first step takes this share of the drawdown.
const Decimal kFirstFallShare = D("0.4");

struct CurveShape {
  int months = 0;               // points after the first
  int fall_end = 0;             // the month the fall bottoms out; its two months fall
  Decimal drawdown;             // 0: no fall
  std::vector<Decimal> wobble;  // per month (index 1..months): growth × (1 + wobble)
};

// The path for a monthly growth of `growth` (each month its own share of it):
// equity 1 first, then month by month; the fall's two months go down from
// the highest equity so far, the second exactly to (1 - drawdown) of it.
std::optional<std::vector<Decimal>> curve_path(const CurveShape& shape, const Decimal& growth) {
  std::vector<Decimal> path{Decimal::from_int(1)};
  Decimal high = path.front();
  const Decimal one = Decimal::from_int(1);
  const bool falls = shape.drawdown.is_positive();
  for (int k = 1; k <= shape.months; ++k) {
    std::optional<Decimal> next;
    if (falls && k == shape.fall_end - 1) {
      auto share = shape.drawdown.mul(kFirstFallShare);
      auto factor = share ? one.sub(*share) : share;
      auto moved = factor ? high.mul(*factor) : factor;
      if (moved) next = moved->round_dp(kEquityDp);
    } else if (falls && k == shape.fall_end) {
      // Exact: this point is where the card's drawdown is measured.
      auto factor = one.sub(shape.drawdown);
      auto moved = factor ? high.mul(*factor) : factor;
      if (moved) next = *moved;
    } else {
      auto factor = one.add(shape.wobble[static_cast<std::size_t>(k)])
                        .and_then([&](const Decimal& w) { return growth.mul(w); })
                        .and_then([&](const Decimal& g) { return one.add(g); });
      auto moved = factor ? path.back().mul(*factor) : factor;
      if (moved) next = moved->round_dp(kEquityDp);
    }
    if (!next || !next->is_positive()) return std::nullopt;
    high = std::max(high, *next);
    path.push_back(*next);
  }
  return path;
}

}  // namespace

kelvro_base::Result<CurvePoints, std::string> backtest_curve(std::string_view strategy_id,
                                                             std::string_view first_month,
                                                             std::string_view last_month,
                                                             std::string_view total_return_pct,
                                                             std::string_view max_drawdown_pct) {
  const std::string id(strategy_id);
  const auto first = parse_month(first_month);
  const auto last = parse_month(last_month);
  if (!first || !last || months_between(*first, *last) < 4)
    return fail(id + ": 곡선을 그릴 수 없는 백테스트 기간입니다: " + std::string(first_month) +
                " → " + std::string(last_month));
  const auto total = percent_fraction(total_return_pct);
  const Decimal one = Decimal::from_int(1);
  std::optional<Decimal> end;
  if (total) {
    if (auto sum = one.add(*total)) end = *sum;
  }
  if (!end || !end->is_positive())
    return fail(id + ": 누적 수익률을 읽을 수 없습니다: " + std::string(total_return_pct));
  const auto drawdown = percent_fraction(max_drawdown_pct);
  if (!drawdown || drawdown->is_negative() || *drawdown >= one)
    return fail(id + ": 최대 낙폭을 읽을 수 없습니다: " + std::string(max_drawdown_pct));

  CurveShape shape;
  shape.months = months_between(*first, *last);
  shape.drawdown = *drawdown;
  // The fall lies somewhere inside the period, never at either end.
  shape.fall_end = 3 + static_cast<int>(stable_hash(id + "#fall") %
                                        static_cast<std::uint64_t>(shape.months - 3));
  shape.wobble.assign(static_cast<std::size_t>(shape.months) + 1, Decimal());
  for (int k = 1; k <= shape.months; ++k) {
    const auto hundredths = static_cast<std::int64_t>(stable_hash(id + "#" + std::to_string(k)) %
                                                      (2 * kWobbleHundredths + 1)) -
                            kWobbleHundredths;
    shape.wobble[static_cast<std::size_t>(k)] =
        Decimal::from_int(hundredths).div(Decimal::from_int(100)).value_or(Decimal());
  }

  // The monthly growth that lands on the card's total return, found by
  // halving in exact decimals: the last point only moves by rounding dust
  // when it is then set to the figure itself.
  Decimal low = D("-0.5");
  Decimal high = D("2");
  const Decimal half = D("0.5");
  for (int i = 0; i < 80; ++i) {
    auto mid = low.add(high).and_then([&](const Decimal& s) { return s.mul(half); });
    if (!mid) break;
    const Decimal m = mid->round_dp(12);
    if (m == low || m == high) break;
    auto path = curve_path(shape, m);
    if (path && path->back() >= *end)
      high = m;
    else
      low = m;
  }
  auto path = curve_path(shape, high);
  if (!path || path->back() < *end) return fail(id + ": 백테스트 곡선을 그릴 수 없습니다");
  path->back() = *end;

  // The card's drawdown must be the curve's: no point lies further below
  // the highest before it, and the fall reaches it exactly.
  Decimal top = path->front();
  bool reached = drawdown->is_zero();
  for (const Decimal& p : *path) {
    top = std::max(top, p);
    auto limit = one.sub(*drawdown).and_then([&](const Decimal& f) { return top.mul(f); });
    if (!limit || p < *limit) return fail(id + ": 곡선이 카드의 최대 낙폭보다 깊이 떨어집니다");
    if (p == *limit) reached = true;
  }
  if (!reached) return fail(id + ": 곡선이 카드의 최대 낙폭에 이르지 않습니다");

  CurvePoints out;
  out.reserve(path->size());
  for (std::size_t k = 0; k < path->size(); ++k) {
    out.emplace_back(last_day(plus_months(*first, static_cast<int>(k))).to_string(),
                     (*path)[k].normalized().to_string());
  }
  return out;
}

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
  // The strategy page shows each curve under its card: the demo publishes
  // the curves the cards' figures describe, not the stand-in's own.
  for (const kelvro_shell::StrategyEntry& entry : kelvro_shell::kStrategyCatalog) {
    const std::string id(entry.id);
    auto curve = backtest_curve(entry.id, kelvro_shell::kBacktestFirstMonth,
                                kelvro_shell::kBacktestLastMonth, entry.total_return_pct,
                                entry.max_drawdown_pct);
    // Better no chart (the page says so) than one that contradicts its card.
    if (curve)
      market->signal_->set_curve(id, std::move(*curve));
    else
      market->signal_->remove_curve(id);
  }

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
