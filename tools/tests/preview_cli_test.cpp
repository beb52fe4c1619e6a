// The preview of a rebalance against both simulators: over random accounts
// and artifacts the orders it plans are the orders the next run sends, and
// the command line's dry run prints that plan without trading or writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/json.hpp"
#include "brokers/src/okx.hpp"
#include "tools/tests/cycle_support.hpp"

namespace cycle_e2e {
namespace {

using kelvro_core::PollOutcome;
using kelvro_signal_sim::Holding;

Decimal cents(long long n, unsigned scale = 2) {
  return *Decimal::from_parts(false, static_cast<unsigned __int128>(n), scale);
}

// A random account, market and pair of artifacts, drawn from one seed.
class Draw {
 public:
  explicit Draw(unsigned seed) : rng_(seed) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  // One to five distinct symbols of the pool with weights in hundredths
  // adding up to exactly one.
  std::vector<Holding> holdings(const std::vector<std::string>& pool) {
    std::vector<std::string> symbols = pool;
    std::shuffle(symbols.begin(), symbols.end(), rng_);
    const int k = pick(1, std::min<int>(5, static_cast<int>(symbols.size())));
    std::vector<int> cuts;
    while (static_cast<int>(cuts.size()) < k - 1) {
      int c = pick(1, 99);
      if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(100);
    std::vector<Holding> out;
    int last = 0;
    for (int i = 0; i < k; ++i) {
      out.push_back({symbols[static_cast<std::size_t>(i)], cents(cuts[i] - last).to_string()});
      last = cuts[static_cast<std::size_t>(i)];
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

const std::vector<std::string> kPool = {"AAPL", "MSFT", "NVDA", "GOOGL",
                                        "AMZN", "META", "TSLA", "AMD"};

class PreviewE2e : public CycleE2e {
 protected:
  // A fresh exchange with random instruments, books and balances, and a
  // fresh data directory.
  void fresh_market(Draw& d, int n, bool frozen) {
    okx_->stop();
    okx_ = std::make_unique<kelvro_okx_sim::OkxSim>();
    const std::vector<const char*> lots = {"1", "0.1", "0.01", "0.001"};
    for (const std::string& t : kPool) {
      Decimal lot = D(lots[static_cast<std::size_t>(d.pick(0, 3))]);
      Decimal min = *lot.mul(Decimal::from_int(std::vector<int>{1, 1, 5, 10}[d.pick(0, 3)]));
      Decimal bid = cents(d.pick(100, 90000));
      Decimal ask = d.chance(60) ? bid : *bid.add(cents(d.pick(1, 90)));
      okx_->add_stock_token({t, bid, ask, lot, min});
      if (d.chance(40)) {
        Decimal held = cents(d.pick(1, 200000), 3);
        Decimal locked = frozen && d.chance(20) ? cents(d.pick(1, 5000), 3) : Decimal();
        okx_->set_balance("X" + t, held, locked);
      }
    }
    okx_->set_balance("USDT", cents(d.pick(0, 2000000)));
    ASSERT_TRUE(okx_->start());
    dir_ = tmp_.path() / ("case-" + std::to_string(n));
    ASSERT_FALSE(kelvro_core::create_data_directory(dir_));
  }

  void reprice(Draw& d) {
    for (const std::string& t : kPool)
      if (d.chance(40)) set_price(t, cents(d.pick(100, 90000)).to_string().c_str());
  }
};

// With prices unchanged and no fee, the preview's orders are the run's
// orders: the same symbols in the same order, the same sizes digit for
// digit, and the USDT each one moves.
TEST_F(PreviewE2e, ThePreviewsOrdersAreTheOrdersTheNextRunSends) {
  int with_sells_and_buys = 0;
  int with_skips = 0;
  int refused = 0;
  for (int n = 0; n < 60; ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    Draw d(20260 + static_cast<unsigned>(n));
    const bool two_quarters = d.chance(50);
    fresh_market(d, n, !two_quarters);
    if (HasFatalFailure()) return;
    const CalendarDate today = utc_today();
    const auto now = std::chrono::system_clock::now();
    auto engine = open_engine();
    ASSERT_TRUE(engine) << engine.error().display();

    if (two_quarters) {
      signal_->set_chain(kStrategy, {spec(d.holdings(kPool), today.plus_days(-40))});
      auto first = engine->run_cycle(now);
      ASSERT_TRUE(first) << first.error().display();
      ASSERT_EQ(first->outcome.kind, PollOutcome::Kind::Executed) << first->outcome.message;
      reprice(d);
    }
    auto targets = d.holdings(kPool);
    // Now and then a target the exchange does not list: both refuse it.
    if (n % 10 == 7) targets.front().symbol = "ZZQX";
    if (two_quarters)
      signal_->publish(kStrategy, spec(targets, today.plus_days(-1)));
    else
      signal_->set_chain(kStrategy, {spec(targets, today.plus_days(-1))});
    if (d.chance(30)) engine->set_budget_cap(cents(d.pick(1000, 1500000)));

    const std::size_t before = orders().size();
    const std::size_t posts = okx_->request_count("POST", kOrderPath);
    auto preview = engine->preview(now);
    ASSERT_TRUE(preview) << preview.error().display();
    EXPECT_EQ(okx_->request_count("POST", kOrderPath), posts) << "the preview sent an order";
    EXPECT_FALSE(preview->blocked);

    auto run = engine->run_cycle(now);
    ASSERT_TRUE(run) << run.error().display();
    const auto all = orders();
    const std::vector<kelvro_okx_sim::SimOrder> sent(all.begin() + static_cast<long>(before),
                                                     all.end());
    if (!preview->plan) {
      ++refused;
      EXPECT_EQ(preview->outcome.kind, run->outcome.kind);
      EXPECT_EQ(preview->outcome.message, run->outcome.message);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    const auto& planned = preview->plan->orders;
    ASSERT_EQ(planned.size(), sent.size());
    bool sells = false;
    bool buys = false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(sent[i].body);
      EXPECT_EQ(planned[i].side, sent[i].side);
      EXPECT_EQ(planned[i].inst_id, sent[i].inst_id);
      EXPECT_EQ(kelvro_brokers::inst_id_for(planned[i].symbol), sent[i].inst_id);
      EXPECT_EQ(kelvro_brokers::fmt_decimal(planned[i].quantity), sent[i].sz.to_string());
      EXPECT_EQ(planned[i].usdt, sent[i].cost);
      EXPECT_EQ(planned[i].price, sent[i].avg_px);
      sells = sells || sent[i].side == "sell";
      buys = buys || sent[i].side == "buy";
    }
    if (sells && buys) ++with_sells_and_buys;
    if (!preview->plan->skipped.empty()) ++with_skips;
  }
  // The draw must reach the cases that matter, not only empty plans.
  EXPECT_GE(with_sells_and_buys, 10);
  EXPECT_GE(with_skips, 3);
  EXPECT_GE(refused, 1);
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<absent>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(PreviewE2e, DryRunPrintsThePlanAndWritesNothing) {
  CalendarDate today = utc_today();
  signal_->set_chain(kStrategy,
                     {spec({{"AAPL", "0.5"}, {"MSFT", "0.5"}}, today.plus_days(-40))});
  auto r1 = cli_cycle();
  ASSERT_EQ(r1.exit_code, 0) << r1.out << r1.err;
  ASSERT_EQ(str_or_empty(r1.json, "outcome"), "executed");
  set_price("MSFT", "250");
  auto q2 = signal_->publish(kStrategy,
                             spec({{"MSFT", "0.4"}, {"TSLA", "0.6"}}, today.plus_days(-1)));

  const std::string journal = file_bytes(journal_file());
  const std::string wal = file_bytes(journal_file().string() + "-wal");
  const std::size_t posts = okx_->request_count("POST", kOrderPath);
  auto dry = cli_cycle({"--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_EQ(file_bytes(journal_file()), journal);
  EXPECT_EQ(file_bytes(journal_file().string() + "-wal"), wal);
  EXPECT_EQ(okx_->request_count("POST", kOrderPath), posts);

  // The first run bought 50 AAPL at 100 and, of the 5000 USDT left, the
  // 24.95 MSFT at 200 that 0.998 of it pays for: 10 USDT stayed. Equity now
  // = 10 + 50 x 100 + 24.95 x 250 = 11247.5. MSFT sells down to
  // 0.4 x 11247.5 / 250 = 17.996: 6.954, 6.95 to the size step; AAPL is sold
  // out. TSLA wants 0.6 x 11247.5 / 25 = 269.94, and the 6747.5 USDT the
  // sells bring pays for 269.36 of it.
  const std::string want =
      R"({"status":"ready","artifact_hash":")" + q2.hash +
      R"(","effective_from":")" + today.plus_days(-1).to_string() +
      R"(","equity":"11247.5","orders":[)"
      R"({"side":"sell","symbol":"MSFT","inst_id":"XMSFT-USDT","quantity":"6.95","price":"250","usdt":"1737.5"},)"
      R"({"side":"sell","symbol":"AAPL","inst_id":"XAAPL-USDT","quantity":"50","price":"100","usdt":"5000"},)"
      R"({"side":"buy","symbol":"TSLA","inst_id":"XTSLA-USDT","quantity":"269.36","price":"25","usdt":"6734"}],)"
      R"("skipped":[],"weights":[{"symbol":"MSFT","current":"0.554568","target":"0.4"},)"
      R"({"symbol":"TSLA","current":"0","target":"0.6"},{"symbol":"AAPL","current":"0.444543","target":"0"}],)"
      R"("message":null})";
  EXPECT_EQ(dry.out, want + "\n");

  // The run that follows sends exactly these.
  const std::size_t before = orders().size();
  auto r2 = cli_cycle();
  ASSERT_EQ(r2.exit_code, 0) << r2.out << r2.err;
  EXPECT_EQ(str_or_empty(r2.json, "outcome"), "executed");
  const auto all = orders();
  ASSERT_EQ(all.size() - before, 3u);
  EXPECT_EQ(all[before].inst_id + " " + all[before].sz.to_string(), "XMSFT-USDT 6.95");
  EXPECT_EQ(all[before + 1].inst_id + " " + all[before + 1].sz.to_string(), "XAAPL-USDT 50");
  EXPECT_EQ(all[before + 2].inst_id + " " + all[before + 2].sz.to_string(), "XTSLA-USDT 269.36");

  // Nothing new: the dry run says so and still writes nothing.
  const std::string settled = file_bytes(journal_file());
  auto idle = cli_cycle({"--dry-run"});
  ASSERT_EQ(idle.exit_code, 0) << idle.out;
  EXPECT_EQ(str_or_empty(idle.json, "status"), "already_executed");
  EXPECT_EQ(str_or_empty(idle.json, "artifact_hash"), q2.hash);
  EXPECT_EQ(file_bytes(journal_file()), settled);
}

TEST_F(PreviewE2e, DryRunRefusesTheResetThatWouldWriteTheJournal) {
  auto r = cli_cycle({"--dry-run", "--reset-pending"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--dry-run"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(journal_file()));
}

}  // namespace
}  // namespace cycle_e2e
