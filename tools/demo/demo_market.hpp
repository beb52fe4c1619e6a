// The demonstration market: the signal-service stand-in and the OKX
// simulator on loopback in this process, a funded demo account and a stock
// token with a one-cent book for every ticker a strategy holds, and for
// every strategy card the backtest curve its figures describe. The two
// demos share it: kelvro-demo (the command-line cycle) uses the price
// helpers, `kelvro --demo` (the whole application) the whole market.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/decimal.hpp"
#include "base/src/result.hpp"
#include "base/src/time.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"

namespace kelvro_demo {

using kelvro_base::Decimal;

// Lists the stock token "X{ticker}-USDT" with a one-cent spread below `ask`
// and deep books on both sides.
void list_token(kelvro_okx_sim::OkxSim& okx, const std::string& ticker, const Decimal& ask);
// Moves a listed token's book to this ask, with the same one-cent spread.
void set_price(kelvro_okx_sim::OkxSim& okx, const std::string& ticker, const Decimal& ask);
// The best bid that goes with an ask: one cent below it.
Decimal bid_for(const Decimal& ask);

// The demo's opening ask of a ticker: a plausible figure for the tickers
// the strategies hold, and for any other a stable made-up one between 20
// and 500 USDT.
Decimal opening_ask(std::string_view ticker);
// The ask after `quarters` quarterly moves (0: the opening ask). Each move
// is a stable made-up change between -10 % and +12 %, so every run of the
// demo shows the same market.
Decimal ask_after(std::string_view ticker, int quarters);

// A backtest curve as the signal service serves it: (as_of, equity) texts,
// oldest first.
using CurvePoints = std::vector<std::pair<std::string, std::string>>;

// The backtest curve the demo publishes for a strategy card. Its points are
// the last days of the months from `first_month` to `last_month`
// ("YYYY-MM"); the equity is 1 at the first and exactly 1 + the total return
// at the last, and the deepest fall below an earlier high is exactly the
// maximum drawdown, so the chart and the card tell one story. The figures
// are the card's texts ("+735.11%", "7.41%"). The months in between follow
// a stable made-up path of the strategy's own. An error says which figure
// or month cannot be drawn.
kelvro_base::Result<CurvePoints, std::string> backtest_curve(std::string_view strategy_id,
                                                             std::string_view first_month,
                                                             std::string_view last_month,
                                                             std::string_view total_return_pct,
                                                             std::string_view max_drawdown_pct);

struct MarketOptions {
  Decimal usdt = Decimal::from_int(10000);  // the demo account's funding
  // How many quarters the published chains lag behind today's: this many
  // next quarters can be published before one would not be effective yet.
  int quarters_behind = 4;
  std::optional<kelvro_base::CalendarDate> today;  // default: today's UTC date
};

// What publishing the next quarter did for one strategy.
struct QuarterStep {
  std::string strategy_id;
  std::string artifact_hash;
  std::string effective_from;
  std::vector<std::string> dropped;
  std::vector<std::string> added;
};

class DemoMarket {
 public:
  // Starts both simulators on free loopback ports; the error says which
  // did not start.
  static kelvro_base::Result<std::unique_ptr<DemoMarket>, std::string> start(
      MarketOptions options = {});
  ~DemoMarket();  // stops both
  DemoMarket(const DemoMarket&) = delete;
  DemoMarket& operator=(const DemoMarket&) = delete;

  kelvro_signal_sim::SignalSim& signal() { return *signal_; }
  kelvro_okx_sim::OkxSim& okx() { return okx_; }

  // The effective date of the quarter next_quarter would publish, and how
  // many more can be published before that date lies after today.
  std::string next_effective_from() const;
  int quarters_left() const;

  // Moves every price by one quarter, then publishes the next quarter of
  // every strategy (one holding dropped, one added) and lists the added
  // tickers. Refused, with nothing changed, when that quarter has not begun.
  kelvro_base::Result<std::vector<QuarterStep>, std::string> next_quarter();

  void stop();

 private:
  explicit DemoMarket(MarketOptions options);
  kelvro_base::CalendarDate today() const;
  // The quarter after the default strategy's latest artifact.
  kelvro_base::Result<kelvro_base::CalendarDate, std::string> next_date() const;
  // Lists a token for every held ticker that has none yet (under mu_).
  void list_missing_tokens();

  MarketOptions options_;
  std::unique_ptr<kelvro_signal_sim::SignalSim> signal_;
  kelvro_okx_sim::OkxSim okx_;
  mutable std::mutex mu_;  // one next_quarter at a time
  int moves_ = 0;          // quarterly price moves so far
  std::set<std::string> listed_;
};

}  // namespace kelvro_demo
