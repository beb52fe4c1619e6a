// Shared setup of the end-to-end cycle tests: both simulators on loopback, a
// temporary data directory, the real engine over the real OKX broker and
// signal client, and the real kelvro-cli binary as a child process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "base/src/decimal.hpp"
#include "base/src/json.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace cycle_e2e {

using kelvro_base::CalendarDate;
using kelvro_base::Decimal;

// Dereferences the parse result unchecked, so `text` must be a valid decimal literal. It is meant
// for constants written in the tests, not for values read at run time.
inline Decimal D(const char* text) { return *Decimal::parse(text); }

inline constexpr const char* kStrategy = "composite_equal_k10";
inline constexpr const char* kOrderPath = "/api/v5/trade/order";

// An artifact effective on `effective` (as_of the day before) with these
// holdings, weights written as given.
inline kelvro_signal_sim::ArtifactSpec spec(std::vector<kelvro_signal_sim::Holding> holdings,
                                            CalendarDate effective) {
  // With an `effective` of 2026-05-04 the artifact gets effective_from 2026-05-04 and as_of
  // 2026-05-03.
  kelvro_signal_sim::ArtifactSpec s;
  s.holdings = std::move(holdings);
  s.effective_from = effective.to_string();
  s.as_of = effective.plus_days(-1).to_string();
  return s;
}

// A string member of a JSON object, or "" when absent or not a string.
inline std::string str_or_empty(const kelvro_base::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline CalendarDate utc_today() { return CalendarDate::of(std::chrono::system_clock::now()); }

// What one child run left behind. exit_code starts at -1, so a result that was never filled in
// cannot pass for success.
struct CliResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  kelvro_base::Json json;  // null when stdout is not one JSON object
};

class CycleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signal simulator starts unpopulated, so a test installs its own chain with set_chain
    // before it runs a cycle.
    kelvro_signal_sim::SimOptions opts;
    opts.populate = false;
    auto s = kelvro_signal_sim::SignalSim::start(opts);
    ASSERT_TRUE(s.has_value()) << s.error();
    signal_ = std::move(*s);

    okx_ = std::make_unique<kelvro_okx_sim::OkxSim>();
    okx_->set_balance("USDT", D("10000"));
    // No spread, so sizes follow the sizing rules without rounding noise.
    for (auto [t, px] : std::vector<std::pair<const char*, const char*>>{
             {"AAPL", "100"}, {"MSFT", "200"}, {"NVDA", "50"}, {"TSLA", "25"}})
      okx_->add_stock_token({t, D(px), D(px)});
    ASSERT_TRUE(okx_->start());
  }

  // googletest runs TearDown even when SetUp failed or skipped, and a derived fixture may skip
  // before this SetUp has run at all. Either simulator can therefore still be null here.
  void TearDown() override {
    if (okx_) okx_->stop();
    if (signal_) signal_->stop();
  }

  std::filesystem::path journal_base() const { return dir_ / "kelvro.db"; }

  // The simulator's default key reports uid 44700000001 and no acctId.
  static kelvro_core::AccountMasked account() {
    return {"44700000001", "okx", "4***1", "okx-api-key"};
  }

  // The file is derived from the base path and the account. open_engine passes the same pair, so
  // the engine and journal() meet in one file.
  std::filesystem::path journal_file() const {
    return kelvro_core::Store::account_file_path(journal_base(), account());
  }

  // Puts a single level at the same price on both sides, keeping the spread at zero as in SetUp.
  // The depth of 1000000 leaves room for orders far larger than the 10000 USDT balance could pay
  // for at these prices. Symbol AAPL addresses the book XAAPL-USDT.
  void set_price(const std::string& symbol, const char* px) {
    Decimal depth = Decimal::from_int(1000000);
    okx_->set_book("X" + symbol + "-USDT", {{D(px), depth}}, {{D(px), depth}});
  }

  // --- the real libraries ---
  kelvro_base::Result<kelvro_core::KelvroCore, kelvro_core::CoreError> open_engine(
      std::chrono::milliseconds okx_timeout = std::chrono::milliseconds{5000},
      std::optional<Decimal> budget_cap = std::nullopt) {
    auto transport = kelvro_brokers::NetTransport::with_base_url(okx_->url(), okx_timeout);
    EXPECT_TRUE(transport.has_value());
    // Zero timings replace the broker's usual ones, and the budget cap stays unset unless a test
    // passes one.
    auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
        std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)),
        okx_->api_credentials(), kelvro_brokers::OkxTimings::zero());
    broker->with_budget_cap(budget_cap);
    auto source = kelvro_core::HttpSource::create(
        signal_->url(), kelvro_base::SecretString(signal_->token()), kStrategy);
    EXPECT_TRUE(source.has_value());
    return kelvro_core::KelvroCore::open_for_account(
        journal_base(), std::move(broker),
        std::make_unique<kelvro_core::HttpSource>(std::move(*source)), signal_->public_key(),
        account());
  }

  // A read-only look at the journal (no engine lock).
  kelvro_core::Store journal() const {
    auto s = kelvro_core::Store::open(journal_file());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  // --- the real binary ---
  static std::string cli_path() {
    // Without KELVRO_BUILD_DIR the binary is looked up relative to the current directory.
    const char* b = std::getenv("KELVRO_BUILD_DIR");
    return std::string(b ? b : ".") + "/tools/kelvro-cli";
  }

  // Token and exchange key travel in the environment and not in cycle_argv, so they do not show up
  // in the child's argument list.
  std::map<std::string, std::string> cli_env() const {
    const auto& c = okx_->credentials();
    return {{"KELVRO_SIGNAL_TOKEN", signal_->token()},
            {"OKX_API_KEY", c.api_key},
            {"OKX_API_SECRET", c.secret},
            {"OKX_API_PASSPHRASE", c.passphrase}};
  }

  std::vector<std::string> cycle_argv(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {
        cli_path(),     "cycle",      "--data-dir", dir_.string(), "--signal-url",
        signal_->url(), "--strategy", kStrategy,    "--pubkey",    signal_->public_key_hex(),
        "--okx-url",    okx_->url()};
    // Extra flags go last, after the complete set of defaults.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Turns a finished process into a CliResult. The check for secrets covers both streams and uses
  // EXPECT, so a leak fails the test but the result is still returned for the caller's own
  // assertions.
  CliResult parse(kelvro_testing::ProcessResult r) const {
    CliResult out{r.exit_code, std::move(r.out), std::move(r.err), nullptr};
    // Secrets never reach the output.
    const auto& c = okx_->credentials();
    for (const std::string& secret : {c.api_key, c.secret, c.passphrase, signal_->token()}) {
      EXPECT_EQ(out.out.find(secret), std::string::npos);
      EXPECT_EQ(out.err.find(secret), std::string::npos);
    }
    auto j = kelvro_base::parse_json(out.out);
    // An array, a bare value or unparsable text leaves json null; str_or_empty then yields "" for
    // every key, and the comparison in the test fails instead of throwing.
    if (j && j->is_object()) out.json = *j;
    return out;
  }

  CliResult cli_cycle(const std::vector<std::string>& extra = {}) const {
    return parse(kelvro_testing::run_process(cycle_argv(extra), cli_env()));
  }

  std::vector<kelvro_okx_sim::SimOrder> orders() const { return okx_->orders(); }

  // tmp_ must stay declared before dir_, because members are initialised in declaration order and
  // dir_ copies its path.
  kelvro_testing::TempDir tmp_{"kelvro-e2e"};
  std::filesystem::path dir_ = tmp_.path();
  std::unique_ptr<kelvro_signal_sim::SignalSim> signal_;
  std::unique_ptr<kelvro_okx_sim::OkxSim> okx_;
};

}  // namespace cycle_e2e
