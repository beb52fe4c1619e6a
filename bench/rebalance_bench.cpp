// One rebalance of 20 holdings from cash, through the real engine, the OKX
// broker over loopback HTTP (production pauses: 300 ms before every order)
// and the signal client, against both simulators with instant fills.
//
// The floor is what the fixed pause alone costs: orders x 300 ms. The
// printed ratio is the measured cycle time over that floor; the target is at
// most 1.10. Runs once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "base/src/decimal.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using kelvro_base::Decimal;

constexpr int kHoldings = 20;
constexpr const char* kStrategy = "composite_equal_k10";

Decimal D(const char* text) { return *Decimal::parse(text); }

void BM_Rebalance20Holdings(benchmark::State& state) {
  const kelvro_testing::TempDir tmp("kelvro-bench");
  const std::filesystem::path& dir = tmp.path();

  kelvro_signal_sim::SimOptions opts;
  opts.populate = false;
  auto signal = kelvro_signal_sim::SignalSim::start(opts);
  if (!signal) {
    state.SkipWithError("signal stand-in did not start");
    return;
  }
  kelvro_okx_sim::OkxSim okx;
  okx.set_balance("USDT", D("100000"));
  std::vector<kelvro_signal_sim::Holding> holdings;
  for (int i = 0; i < kHoldings; ++i) {
    std::string ticker = "S" + std::string(1, static_cast<char>('A' + i));
    okx.add_stock_token({ticker, D("99.99"), D("100")});
    holdings.push_back({ticker, "0.05"});
  }
  if (!okx.start()) {
    state.SkipWithError("OKX simulator did not start");
    return;
  }
  (*signal)->set_chain(kStrategy, {kelvro_signal_sim::effective_today(holdings, 1)});

  auto transport = kelvro_brokers::NetTransport::with_base_url(okx.url());
  auto source = kelvro_core::HttpSource::create(
      (*signal)->url(), kelvro_base::SecretString((*signal)->token()), kStrategy);
  if (!transport || !source) {
    state.SkipWithError("cannot build the clients");
    return;
  }
  // Production timings: the fixed pause before each order and the fill polls.
  auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
      std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)), okx.api_credentials());
  const auto pause = broker->client().timings().order_pause;
  auto core = kelvro_core::KelvroCore::open_for_account(
      dir / "kelvro.db", std::move(broker),
      std::make_unique<kelvro_core::HttpSource>(std::move(*source)), (*signal)->public_key(),
      {"44700000001", "okx", "4***1", "okx-api-key"});
  if (!core) {
    state.SkipWithError(core.error().display().c_str());
    return;
  }

  bool executed = false;
  std::chrono::steady_clock::duration elapsed{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto report = core->run_cycle(std::chrono::system_clock::now());
    elapsed = std::chrono::steady_clock::now() - start;
    executed = report && report->outcome.kind == kelvro_core::PollOutcome::Kind::Executed;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  const std::size_t orders = okx.orders().size();
  okx.stop();
  (*signal)->stop();
  if (!executed || orders == 0) {
    state.SkipWithError("the rebalance did not execute");
    return;
  }

  // Times, not money: binary floating point is fine for the ratio.
  const double floor_s = std::chrono::duration<double>(pause).count() * static_cast<double>(orders);
  const double took_s = std::chrono::duration<double>(elapsed).count();
  const double ratio = took_s / floor_s;
  state.counters["orders"] = static_cast<double>(orders);
  state.counters["floor_s"] = floor_s;
  state.counters["ratio"] = ratio;
  std::printf(
      "rebalance of %d holdings: %zu orders in %.3f s; floor %.3f s (%zu x %lld ms); "
      "ratio %.3f (target <= 1.10: %s)\n",
      kHoldings, orders, took_s, floor_s, orders, static_cast<long long>(pause.count()), ratio,
      ratio <= 1.10 ? "met" : "NOT met");
  std::fflush(stdout);
}

BENCHMARK(BM_Rebalance20Holdings)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
