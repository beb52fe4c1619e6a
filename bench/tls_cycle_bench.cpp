// The rebalance of 20 holdings from cash (the real engine, the OKX broker and
// the signal client, production pauses) against both simulators over https,
// twice in one run: first with a connection per request, as the HTTP client
// worked before it kept connections, then with kept connections. Each run
// gets fresh simulators and a fresh journal, so both trade the same orders.
//
// Printed for each: the TLS handshakes (counted by the exchange simulator at
// its accept, and the connections each client opened) and the CPU time of
// the cycle: the cycle's own thread (everything the application does: the
// engine, the signing, libcurl and OpenSSL on the client side) and the whole
// process (the simulators' server side included). The client trusts the
// system's certificate bundle plus the test authority, so that building its
// trust store costs what it costs against the real exchange.
//
// Goals: one handshake per host for the cycle, and the cycle's CPU time at
// least 3 times lower with kept connections. Runs once.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/files.hpp"
#include "testing/src/temp_dir.hpp"
#include "testing/src/test_tls.hpp"

namespace {

using kelvro_base::Decimal;

constexpr int kHoldings = 20;
constexpr const char* kStrategy = "composite_equal_k10";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

Decimal D(const char* text) { return *Decimal::parse(text); }

// Times, not money: binary floating point is fine here.
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Measured {
  bool executed = false;
  std::size_t orders = 0;
  std::size_t requests = 0;
  std::uint64_t exchange_handshakes = 0;   // at the simulator's accept
  std::uint64_t exchange_connections = 0;  // opened by the broker's client
  std::uint64_t signal_connections = 0;    // opened by the signal client
  double thread_cpu_s = 0;
  double process_cpu_s = 0;
  double wall_s = 0;
  std::string error;
};

Measured run_cycle(bool reuse, const kelvro_testing::TlsFiles& tls, const std::string& trust) {
  Measured m;
  const kelvro_testing::TempDir tmp("kelvro-bench-tls");
  kelvro_signal_sim::SimOptions opts;
  opts.populate = false;
  opts.tls_cert = tls.server_cert;
  opts.tls_key = tls.server_key;
  auto signal = kelvro_signal_sim::SignalSim::start(opts);
  if (!signal) {
    m.error = "signal stand-in did not start: " + signal.error();
    return m;
  }
  kelvro_okx_sim::OkxSim okx;
  okx.set_balance("USDT", D("100000"));
  std::vector<kelvro_signal_sim::Holding> holdings;
  for (int i = 0; i < kHoldings; ++i) {
    std::string ticker = "S" + std::string(1, static_cast<char>('A' + i));
    okx.add_stock_token({ticker, D("99.99"), D("100")});
    holdings.push_back({ticker, "0.05"});
  }
  if (!okx.use_tls(tls.server_cert, tls.server_key) || !okx.start()) {
    m.error = "OKX simulator did not start over https";
    return m;
  }
  (*signal)->set_chain(kStrategy, {kelvro_signal_sim::effective_today(holdings, 1)});

  kelvro_base::CurlClientOptions options;
  options.reuse_connections = reuse;
  options.ca_certificates = trust;
  auto okx_http = std::make_unique<kelvro_base::CurlHttpClient>(options);
  auto signal_http = std::make_shared<kelvro_base::CurlHttpClient>(options);
  const kelvro_base::CurlHttpClient& okx_client = *okx_http;
  auto transport = kelvro_brokers::NetTransport::with_client(
      okx.url(), kelvro_brokers::NetTransport::kTimeout, std::move(okx_http));
  if (!transport) {
    m.error = "cannot build the exchange transport";
    return m;
  }
  kelvro_core::HttpSource source((*signal)->url(), kelvro_base::SecretString((*signal)->token()),
                                 kStrategy, signal_http);
  auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
      std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)), okx.api_credentials());
  auto core = kelvro_core::KelvroCore::open_for_account(
      tmp.path() / "kelvro.db", std::move(broker),
      std::make_unique<kelvro_core::HttpSource>(std::move(source)), (*signal)->public_key(),
      {"44700000001", "okx", "4***1", "okx-api-key"});
  if (!core) {
    m.error = core.error().display();
    return m;
  }
  const double thread0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto wall0 = std::chrono::steady_clock::now();
  auto report = core->run_cycle(std::chrono::system_clock::now());
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  m.thread_cpu_s = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
  m.process_cpu_s = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
  m.executed = report && report->outcome.kind == kelvro_core::PollOutcome::Kind::Executed;
  if (!report) m.error = report.error().display();
  m.orders = okx.orders().size();
  m.requests = okx.requests().size();
  m.exchange_handshakes = okx.tls_handshakes();
  m.exchange_connections = okx_client.connections_opened();
  m.signal_connections = signal_http->connections_opened();
  okx.stop();
  (*signal)->stop();
  return m;
}

void print(const char* label, const Measured& m) {
  std::printf(
      "%s: %zu orders, %zu exchange requests in %.3f s; TLS handshakes: exchange %llu "
      "(connections opened %llu), signal %llu; CPU: cycle thread %.4f s, process %.4f s\n",
      label, m.orders, m.requests, m.wall_s, static_cast<unsigned long long>(m.exchange_handshakes),
      static_cast<unsigned long long>(m.exchange_connections),
      static_cast<unsigned long long>(m.signal_connections), m.thread_cpu_s, m.process_cpu_s);
}

void BM_TlsCycleBeforeAndAfter(benchmark::State& state) {
  const kelvro_testing::TempDir tmp("kelvro-bench-ca");
  if (!kelvro_testing::test_tls_available()) {
    state.SkipWithError("no openssl program to make the test authority");
    return;
  }
  auto tls = kelvro_testing::make_test_tls(tmp.path());
  if (!tls) {
    state.SkipWithError(tls.error().c_str());
    return;
  }
  const std::string trust = kelvro_testing::read_file(kSystemBundle) + "\n" + tls->ca_pem;

  Measured before, after;
  for (auto _ : state) {
    before = run_cycle(false, *tls, trust);
    after = run_cycle(true, *tls, trust);
    state.SetIterationTime(before.wall_s + after.wall_s);
  }
  for (const Measured* m : {&before, &after}) {
    if (!m->executed || m->orders == 0) {
      state.SkipWithError(("the rebalance did not execute: " + m->error).c_str());
      return;
    }
  }
  print("before (a connection per request)", before);
  print("after (kept connections)", after);
  const double ratio = before.thread_cpu_s / after.thread_cpu_s;
  const double process_ratio = before.process_cpu_s / after.process_cpu_s;
  const bool one_per_host = after.exchange_handshakes == 1 && after.signal_connections == 1;
  state.counters["handshakes_before"] = static_cast<double>(before.exchange_handshakes);
  state.counters["handshakes_after"] = static_cast<double>(after.exchange_handshakes);
  state.counters["cpu_ratio"] = ratio;
  std::printf(
      "one handshake per host for the cycle: %s; process CPU before/after %.2f\n"
      "RATIO tls_cycle_cpu_before_over_after (cycle thread) = %.2f (target >= 3): %s\n",
      one_per_host ? "met" : "NOT met", process_ratio, ratio, ratio >= 3.0 ? "met" : "NOT met");
  std::fflush(stdout);
}

BENCHMARK(BM_TlsCycleBeforeAndAfter)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
