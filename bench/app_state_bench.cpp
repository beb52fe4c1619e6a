// How fast the page's 3-second state poll is answered through the loopback
// bridge while a manual run holds the engine: the answer must not wait for
// the run. Prints p50, p99 and the worst of at least 1,000 calls made while
// the run was in progress, and the share of them that answered "running".
//
// Everything is in one process: the exchange and signal simulators, the
// engine, the command dispatcher and the bridge, and an HTTP client with a
// kept-alive connection (as a browser holds one).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "app/bridge/src/bridge.hpp"
#include "app/core/src/engine.hpp"
#include "app/shell/src/dispatcher.hpp"
#include "app/shell/src/keyring.hpp"
#include "base/src/http.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program wires the simulators, engine, dispatcher and bridge together in dependency order,
// publishes a two-stock portfolio and makes the exchange hold back one balance answer. It then
// starts a manual run through the dispatcher and, from the main thread, polls the bridge over HTTP
// until enough round trips are timed. Only replies that report a running state become samples. A
// failed setup step or too few samples ends in exit code 1. Text given to dec must parse, because
// the result is dereferenced unchecked.
kelvro_base::Decimal dec(const char* s) { return *kelvro_base::Decimal::parse(s); }

int fail(const char* what) {
  std::fprintf(stderr, "app_state_bench: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  kelvro_signal_sim::SimOptions opts;
  opts.populate = false;
  auto signal = kelvro_signal_sim::SignalSim::start(opts);
  if (!signal) return fail("signal simulator");
  kelvro_okx_sim::OkxSim okx;
  okx.set_balance("USDT", dec("10000"));
  okx.add_stock_token({"AAPL", dec("100"), dec("100")});
  okx.add_stock_token({"MSFT", dec("200"), dec("200")});
  if (!okx.start()) return fail("exchange simulator");

  kelvro_testing::TempDir dir("kelvro-bench", kelvro_testing::TempDir::Medium::Memory);
  auto transport = kelvro_brokers::NetTransport::with_base_url(okx.url());
  if (!transport) return fail("transport");
  // Zero timings replace the default order pauses, so the scripted balance delay, not the broker's
  // own waiting, sets how long the run lasts.
  auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
      std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)), okx.api_credentials(),
      kelvro_brokers::OkxTimings::zero());
  // The source and the publish call below share this string, so the engine asks for the strategy
  // that the simulator publishes.
  const std::string strategy = "composite_equal_k10";
  auto source = std::make_unique<kelvro_core::HttpSource>(
      (*signal)->url(), kelvro_base::SecretString((*signal)->token()), strategy,
      std::make_shared<kelvro_base::CurlHttpClient>());
  kelvro_core::AccountMasked account{"bench-account", "okx", "bench-***", "okx-api-key"};
  auto core = kelvro_core::KelvroCore::open_for_account(dir.path() / "kelvro.db", std::move(broker),
                                                        std::move(source), (*signal)->public_key(),
                                                        account);
  if (!core) return fail("engine");

  auto app = std::make_shared<kelvro_shell::AppContext>();
  // The lambda holds dir by reference. That works because dir is declared before app and is
  // therefore destroyed after it.
  app->env.data_dir =
      [&]() -> kelvro_base::Result<std::filesystem::path, kelvro_shell::ShellError> {
    return dir.path();
  };
  app->env.deps.keyring = std::make_shared<kelvro_platform::MemoryKeyring>();
  app->core =
      std::make_shared<kelvro_shell::CoreHandle>(kelvro_shell::ShellRuntime(std::move(*core)));
  app->scheduler = std::make_shared<kelvro_shell::Scheduler>(false, std::nullopt);
  app->runs = std::make_shared<kelvro_shell::RunService>();
  auto dispatcher = std::make_shared<kelvro_shell::CommandDispatcher>(app);
  const std::string token(64, 'a');
  auto bridge = kelvro_shell::UiBridge::start(dispatcher, kelvro_base::SecretString(token));
  if (!bridge) return fail("bridge");

  (*signal)->publish(strategy,
                     kelvro_signal_sim::effective_today({{"AAPL", "0.5"}, {"MSFT", "0.5"}}));
  // The exchange takes its time over the balance: the run holds the engine
  // for as long.
  okx.script_fault({"GET", "/api/v5/account/balance", 1,
                    kelvro_okx_sim::Fault::delay_answer(std::chrono::milliseconds(2500))});

  httplib::Client client("127.0.0.1", (*bridge)->port());
  // Reusing one connection keeps TCP setup out of the individual samples.
  client.set_keep_alive(true);
  // Without this, Nagle's algorithm could hold back small writes and add delay that is not the
  // bridge's.
  client.set_tcp_nodelay(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  // The time covers the whole HTTP round trip but not the body search. A failed request or a
  // status other than 200 counts as not running.
  auto poll = [&]() -> std::pair<Clock::duration, bool> {
    const auto start = Clock::now();
    auto res = client.Post("/ipc/get_app_state", auth, "{}", "application/json");
    const auto took = Clock::now() - start;
    const bool running =
        res && res->status == 200 && res->body.find("\"state\":\"running\"") != std::string::npos;
    return {took, running};
  };

  // The callback writes to this local by reference and must fire only once, since a second
  // set_value throws. Taking the future after dispatch is fine even if the reply has already
  // arrived.
  std::promise<kelvro_shell::IpcReply> run;
  dispatcher->dispatch("trigger_manual_run", "{}",
                    [&](kelvro_shell::IpcReply r) { run.set_value(std::move(r)); });
  auto run_done = run.get_future();
  // Until the run is seen holding the engine.
  for (int i = 0; i < 1000 && !poll().second; ++i) std::this_thread::sleep_for(1ms);

  std::vector<double> micros;
  std::size_t running = 0;
  // Sampling goes on past 1,000 while the run lasts, up to 20,000: a run that ends after 1,500
  // samples stops it there.
  while (micros.size() < 1000 ||
         (micros.size() < 20000 && run_done.wait_for(0s) != std::future_status::ready)) {
    if (run_done.wait_for(0s) == std::future_status::ready && micros.size() >= 1000) break;
    const auto [took, was_running] = poll();
    // Such a reply is never sampled. If the run has finished, no more samples can come, so the
    // loop must end here even below 1,000; otherwise it polls again.
    if (!was_running) {
      if (run_done.wait_for(0s) == std::future_status::ready) break;
      continue;
    }
    ++running;
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  // Blocks until the run replies, which also keeps the promise alive for the callback when
  // sampling stopped at the cap.
  const auto reply = run_done.get();
  if (micros.size() < 1000) {
    std::fprintf(stderr, "calls while running: %zu; run: %s\n", micros.size(), reply.body.c_str());
    return fail("fewer than 1,000 calls while the run was in progress");
  }

  std::sort(micros.begin(), micros.end());
  // Needs sorted, non-empty samples. With 1,000 of them, 0.50 picks index 500 and 0.99 index 990;
  // the clamp keeps 1.0 at index 999.
  auto pct = [&](double p) {
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(micros.size())))];
  };
  std::printf("get_app_state through the bridge during a manual run: %zu calls\n", micros.size());
  std::printf("  p50 %.1f us, p99 %.1f us, max %.1f us (goal: p99 <= 2000 us)\n", pct(0.50),
              pct(0.99), micros.back());
  std::printf("  run outcome: %s\n", reply.ok ? "answered" : reply.body.c_str());
  // A p99 of 500 us prints 0.2500. A value above 1 misses the goal but leaves the exit code at 0.
  std::printf("RATIO app_state_p99_over_goal %.4f\n", pct(0.99) / 2000.0);
  return 0;
}
