// kelvro-demo --cli PATH --data-dir DIR
//
// A rebalance through two quarters with no account anywhere: starts the
// signal-service stand-in and the OKX simulator on free loopback ports inside
// this process, funds a demo account with USDT, publishes a first-quarter
// artifact, and drives the real `kelvro-cli cycle` as a child process:
//   1. quarter one from cash,
//   2. the next tick (already executed, nothing traded),
//   3. the next quarter, which drops one ticker and adds another, after the
//      prices have moved.
// It prints the orders with their fill prices, the holdings before and after
// and the journal. Both simulators stop when the program ends.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/src/store.hpp"
#include "base/src/decimal.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"
#include "brokers/src/lib.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "tools/demo/child_process.hpp"
#include "tools/demo/demo_market.hpp"

namespace {

using kelvro_base::Decimal;

// The same id is used to publish the chain, to advance it and as the CLI's --strategy, so the
// three stay in step.
constexpr const char* kStrategy = "composite_equal_k10";

// Dereferences the parse result unchecked, so pass it only literals known to be valid decimals,
// such as those in kTickers.
Decimal D(const char* text) { return *Decimal::parse(text); }

// Prices are kept as text so that the table can be constexpr and the new asks print exactly as
// written; D turns them into decimals where they are used.
struct Ticker {
  const char* symbol;
  const char* ask;   // quarter one
  const char* ask2;  // after the prices moved
};

// Demo tickers with one-cent spreads.
constexpr Ticker kTickers[] = {
    {"AAPL", "230.00", "221.50"},  {"MSFT", "420.00", "436.80"}, {"NVDA", "135.00", "158.20"},
    {"GOOGL", "172.00", "169.40"}, {"AMZN", "200.00", "207.00"}, {"META", "580.00", "612.30"},
};

// The result of one child run. `json` is its standard output without trailing line ends, and
// `parsed` stays empty when that text is not JSON.
struct CliRun {
  int exit_code = -1;
  std::string json;
  std::optional<kelvro_base::Json> parsed;
};

class Demo {
 public:
  Demo(std::string cli, std::filesystem::path data_dir)
      : cli_(std::move(cli)), data_dir_(std::move(data_dir)) {}

  int run() {
    kelvro_signal_sim::SimOptions opts;
    opts.populate = false;
    auto signal = kelvro_signal_sim::SignalSim::start(opts);
    if (!signal) {
      std::fprintf(stderr, "kelvro-demo: signal stand-in did not start: %s\n",
                   signal.error().c_str());
      return 1;
    }
    signal_ = std::move(*signal);

    // The account is funded and the books are filled before the simulator starts, so its first
    // request already finds a complete market.
    okx_.set_balance("USDT", D("10000"));
    for (const auto& t : kTickers) {
      kelvro_demo::list_token(okx_, t.symbol, D(t.ask));
      // Keyed by the token's base currency, XAAPL for AAPL, because holdings() looks prices up by
      // the currency names in the balances.
      prices_[std::string("X") + t.symbol] = D(t.ask);
    }
    if (!okx_.start()) {
      std::fputs("kelvro-demo: OKX simulator did not start\n", stderr);
      return 1;
    }

    std::printf("Kelvro demo: one account, two quarters, no real exchange.\n");
    std::printf("  signal service stand-in  %s\n", signal_->url().c_str());
    std::printf("  OKX simulator            %s\n", okx_.url().c_str());
    std::printf("  data directory           %s\n", data_dir_.string().c_str());
    std::printf("  strategy                 %s\n\n", kStrategy);

    // Quarter one: effective on the first day of the previous quarter, so
    // that the next quarter is effective today.
    auto today = kelvro_base::CalendarDate::of(std::chrono::system_clock::now());
    auto this_quarter = kelvro_signal_sim::quarter_start(today);
    // One day before this quarter's start falls in the previous quarter. In mid-May, this_quarter
    // is 1 April, a day back is 31 March, and q1 becomes 1 January.
    auto q1 = kelvro_signal_sim::quarter_start(this_quarter.plus_days(-1));
    // META is left out here although it already has a book and a price, so it can join in a later
    // quarter without a token being listed midway.
    auto spec = kelvro_signal_sim::quarter_spec({"AAPL", "MSFT", "NVDA", "GOOGL", "AMZN"}, q1);
    auto chain = signal_->set_chain(kStrategy, {spec});
    std::printf("=== Quarter 1: first artifact, starting from cash ===\n");
    print_artifact(chain.back(), nullptr);
    bool ok = trade_step("Cycle");

    std::printf("\n=== Next tick: the same artifact again ===\n");
    std::size_t before = okx_.orders().size();
    auto again = cycle({});
    std::printf("  kelvro-cli cycle -> %s\n", again.json.c_str());
    std::printf("  orders sent: %zu\n", okx_.orders().size() - before);
    // Checks both what the CLI reports and what the simulator saw: a run that claims to have done
    // nothing but sent an order still fails.
    ok = ok && outcome_of(again) == "already_executed" && okx_.orders().size() == before;

    std::printf(
        "\n=== Quarter 2: prices moved, the next artifact drops one ticker and adds another ===\n");
    // The simulator's book and prices_ must change together, or holdings() would value the tokens
    // at asks that no longer apply.
    for (const auto& t : kTickers) {
      kelvro_demo::set_price(okx_, t.symbol, D(t.ask2));
      prices_[std::string("X") + t.symbol] = D(t.ask2);
    }
    std::printf("  new prices (ask):");
    for (const auto& t : kTickers) std::printf(" %s %s", t.symbol, t.ask2);
    std::printf("\n");
    auto next = signal_->advance(kStrategy);
    if (!next) {
      std::fprintf(stderr, "kelvro-demo: cannot publish the next quarter: %s\n",
                   next.error().c_str());
      return 1;
    }
    print_artifact(*next, &chain.back());
    // trade_step stands on the left so that it runs even when an earlier step has failed; `ok &&
    // trade_step(...)` would skip the second quarter.
    ok = trade_step("Cycle") && ok;

    print_journal();
    std::printf("\n%s\n", ok ? "Demo finished: both quarters executed and reconciled."
                             : "Demo finished with an unexpected outcome (see above).");
    okx_.stop();
    signal_->stop();
    return ok ? 0 : 1;
  }

 private:
  // The token and the API keys reach the child through its environment; the argument list carries
  // only paths, addresses, the strategy and the public key.
  std::map<std::string, std::string> env() const {
    const auto& c = okx_.credentials();
    return {{"KELVRO_SIGNAL_TOKEN", signal_->token()},
            {"OKX_API_KEY", c.api_key},
            {"OKX_API_SECRET", c.secret},
            {"OKX_API_PASSPHRASE", c.passphrase}};
  }

  // Runs one `kelvro-cli cycle` against both simulators. signal_ must be set and okx_ started,
  // since their addresses go into the arguments. The child's error output is passed on to stderr,
  // apart from the JSON.
  CliRun cycle(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        cli_,           "cycle",      "--data-dir", data_dir_.string(), "--signal-url",
        signal_->url(), "--strategy", kStrategy,    "--pubkey",         signal_->public_key_hex(),
        "--okx-url",    okx_.url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = kelvro_demo::run_child(argv, env());
    CliRun out;
    out.exit_code = r.exit_code;
    out.json = r.out;
    while (!out.json.empty() && (out.json.back() == '\n' || out.json.back() == '\r'))
      out.json.pop_back();
    if (!r.err.empty()) std::fprintf(stderr, "%s", r.err.c_str());
    auto j = kelvro_base::parse_json(out.json);
    if (j) out.parsed = *j;
    return out;
  }

  // Gives an empty string when the output is not a JSON object or has no text under "outcome".
  // That equals none of the expected outcomes, so unreadable output counts as a failed step.
  static std::string outcome_of(const CliRun& r) {
    if (!r.parsed || !r.parsed->is_object()) return "";
    auto it = r.parsed->find("outcome");
    return it != r.parsed->end() && it->is_string() ? it->get<std::string>() : "";
  }

  void print_artifact(const kelvro_signal_sim::Published& p,
                      const kelvro_signal_sim::Published* prev) {
    std::printf("  artifact %s\n", p.hash.c_str());
    std::printf("  effective from %s (as of %s)\n", p.spec.effective_from.c_str(),
                p.spec.as_of.c_str());
    std::printf("  targets:");
    for (const auto& h : p.spec.holdings) std::printf(" %s %s", h.symbol.c_str(), h.weight.c_str());
    std::printf("\n");
    if (prev) {
      // Compares the two artifacts by symbol in both directions. Going from A, B, C to A, C, D
      // gives dropped B and added D; a holding whose weight alone changed appears in neither list.
      std::vector<std::string> dropped, added;
      for (const auto& h : prev->spec.holdings)
        if (std::none_of(p.spec.holdings.begin(), p.spec.holdings.end(),
                         [&](const auto& x) { return x.symbol == h.symbol; }))
          dropped.push_back(h.symbol);
      for (const auto& h : p.spec.holdings)
        if (std::none_of(prev->spec.holdings.begin(), prev->spec.holdings.end(),
                         [&](const auto& x) { return x.symbol == h.symbol; }))
          added.push_back(h.symbol);
      std::printf("  dropped:");
      for (const auto& s : dropped) std::printf(" %s", s.c_str());
      std::printf("   added:");
      for (const auto& s : added) std::printf(" %s", s.c_str());
      std::printf("\n");
    }
  }

  // Prints each non-zero balance with its value in USDT, then the sum. It reads the simulator
  // directly, so the figures don't depend on what the CLI reports.
  void holdings(const char* title) {
    std::printf("  %s\n", title);
    Decimal total;
    for (const auto& [ccy, b] : okx_.balances()) {
      // Frozen funds still belong to the account, so they are counted with the available ones.
      auto q = b.avail.add(b.frozen);
      if (!q || q->is_zero()) continue;
      Decimal value = *q;
      if (ccy != "USDT") {
        // Tokens are valued at what a sale would bring: 5 XAAPL at an ask of 230.00 have a bid of
        // 229.99 and count as 1149.95 USDT. A currency without a known price, or a product that
        // fails, counts as zero.
        auto px = prices_.find(ccy);
        Decimal bid = px == prices_.end() ? Decimal() : kelvro_demo::bid_for(px->second);
        value = q->mul(bid).value_or(Decimal()).round_dp(2);
      }
      total = total.add(value).value_or(total);
      std::printf("    %-8s %12s   %12s USDT\n", ccy.c_str(), q->to_string().c_str(),
                  value.to_string().c_str());
    }
    std::printf("    %-8s %12s   %12s USDT (at the best bid)\n", "total", "",
                total.round_dp(2).to_string().c_str());
  }

  // Runs a cycle that is expected to trade and shows the account around it. Success takes both
  // exit code 0 and the outcome "executed".
  bool trade_step(const char* what) {
    holdings("Holdings before:");
    std::size_t before = okx_.orders().size();
    auto r = cycle({});
    std::printf("  %s: kelvro-cli cycle -> %s\n", what, r.json.c_str());
    auto orders = okx_.orders();
    std::printf("  Orders (sells first, then buys, largest shortfall first):\n");
    if (orders.size() == before) std::printf("    none\n");
    // Orders from index `before` on are the ones this cycle added. They print in the order the
    // simulator returns them; nothing is sorted here.
    for (std::size_t i = before; i < orders.size(); ++i) {
      const auto& o = orders[i];
      std::string side = o.side == "sell" ? "SELL" : "BUY ";
      std::printf("    %s %-12s %10s @ %-10s = %12s USDT   [%s]\n", side.c_str(), o.inst_id.c_str(),
                  o.fill_sz.to_string().c_str(), o.avg_px.round_dp(2).to_string().c_str(),
                  o.cost.round_dp(2).to_string().c_str(), o.state.c_str());
    }
    holdings("Holdings after:");
    return r.exit_code == 0 && outcome_of(r) == "executed";
  }

  // Shows the journal twice, read through the store and as the CLI reports it. Neither affects the
  // demo's exit code.
  void print_journal() {
    std::printf("\n=== Journal ===\n");
    std::optional<std::filesystem::path> file;
    std::error_code ec;
    // With `ec` passed, a missing directory gives an empty loop instead of an exception. The
    // extension must be exactly ".db", so a name ending in ".db-wal" is passed over. If several
    // files match, the last one visited is used.
    for (const auto& e : std::filesystem::directory_iterator(data_dir_, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("kelvro-", 0) == 0 && e.path().extension() == ".db") file = e.path();
    }
    if (!file) {
      std::printf("  no journal file in %s\n", data_dir_.string().c_str());
      return;
    }
    std::printf("  file %s\n", file->filename().string().c_str());
    print_journal_direct(*file);
    // Needs no credentials, so the environment map is empty. If the command fails, its section is
    // simply left out.
    auto r = kelvro_demo::run_child({cli_, "journal", "status", file->string()}, {});
    if (r.exit_code == 0) {
      while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
      std::printf("  kelvro-cli journal status:\n    %s\n", r.out.c_str());
    }
  }

  // The journal as a table, read straight from the file.
  void print_journal_direct(const std::filesystem::path& file) {
    auto store = kelvro_core::Store::open(file);
    if (!store) {
      std::printf("  cannot open: %s\n", store.error().display().c_str());
      return;
    }
    // Each query below is checked on its own, so one that fails drops its rows while the rest of
    // the journal still prints.
    if (auto accounts = store->list_accounts()) {
      for (const auto& a : *accounts)
        std::printf("  account %s (%s, key %s)\n", a.masked_label.c_str(), a.broker.c_str(),
                    a.keyring_ref.c_str());
    }
    std::printf("  intent log:\n");
    if (auto rows = store->intent_log_rows()) {
      for (const auto& r : *rows) {
        // The hash is cut to its first 19 characters to keep the row short. The temporary
        // "effective ..." string lives until printf returns, so its c_str() is valid here.
        std::printf("    #%lld %-10s %s %s %s\n", static_cast<long long>(r.seq), r.event.c_str(),
                    r.artifact_hash.substr(0, 19).c_str(), r.committed_at.c_str(),
                    r.effective_from.empty() ? "" : ("effective " + r.effective_from).c_str());
        // Targets are printed for INTENT rows only; other events end with their single line.
        if (r.event != "INTENT") continue;
        std::string targets;
        if (auto intents = kelvro_core::intents_from_json(r.targets_json)) {
          for (const auto& i : *intents)
            targets += (targets.empty() ? "" : ", ") + i.symbol + " " + i.target_weight.to_string();
        } else {
          // Targets that cannot be parsed are shown as the raw stored text rather than hidden.
          targets = r.targets_json;
        }
        std::printf("        targets %s\n", targets.c_str());
      }
    }
    std::printf("  aborts:");
    if (auto aborts = store->intent_abort_rows()) {
      if (aborts->empty()) std::printf(" none");
      std::printf("\n");
      for (const auto& a : *aborts)
        std::printf("    intent #%lld: %s\n", static_cast<long long>(a.intent_seq),
                    a.reason.c_str());
    }
    if (auto anchors = store->strategy_chain_anchors()) {
      for (const auto& [sid, hash] : *anchors)
        std::printf("  chain anchor %s -> %s\n", sid.c_str(), hash.c_str());
    }
    if (auto pending = store->pending_intents())
      std::printf("  unconfirmed runs: %zu\n", pending->size());
  }

  std::string cli_;
  std::filesystem::path data_dir_;
  std::unique_ptr<kelvro_signal_sim::SignalSim> signal_;
  kelvro_okx_sim::OkxSim okx_;
  std::map<std::string, Decimal> prices_;  // base currency -> ask
};

// Returns 2, which tells a wrong command line apart from the 1 of a demo that failed.
int usage() {
  std::fputs("usage: kelvro-demo --cli PATH --data-dir DIR\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cli;
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so an argument with nothing after it is refused before its name
    // is looked at: `--cli a --data-dir` ends here at the third argument.
    if (i + 1 >= argc) return usage();
    if (a == "--cli")
      cli = argv[++i];
    else if (a == "--data-dir")
      data_dir = argv[++i];
    else
      return usage();
  }
  // Catches an option that was not given as well as one given an empty value.
  if (cli.empty() || data_dir.empty()) return usage();
  // Writing to a socket or pipe whose other end has closed would otherwise kill the process, and
  // both simulators with it; ignored, the write returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  Demo demo(cli, data_dir);
  return demo.run();
}
