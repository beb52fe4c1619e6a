/*
 * Builds the inputs and clients that the broker tests share. Clients get zero pauses, so waits
 * between steps do not slow the tests, and they run either over a scripted transport or, through
 * net, over HTTP to a running simulator. Helpers that cannot build their value abort the whole
 * process, because a bad literal or URL is a mistake in the test itself.
 */
#include "brokers/tests/support/okx_support.hpp"

#include <cstdlib>

namespace okx_test {

using namespace kelvro_brokers;

Decimal D(const char* text) {
  auto d = Decimal::parse(text);
  if (!d) std::abort();
  return *d;
}

ApiCredentials test_credentials() {
  return ApiCredentials{kelvro_base::SecretString("test-key"),
                        kelvro_base::SecretString("test-secret"),
                        kelvro_base::SecretString("test-pass")};
}

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return system_clock::time_point(seconds(1704164645)) + milliseconds(678);
}

WallClock fixed_clock() {
  return [] { return fixed_time(); };
}

// The client owns its own copy of the transport, made from the member, which is declared first and
// therefore already built.
Scripted::Scripted()
    : client(std::make_unique<ScriptedTransport>(transport), OkxTimings::zero(), fixed_clock()) {}

static std::unique_ptr<HttpTransport> net(const kelvro_okx_sim::OkxSim& sim,
                                          std::chrono::milliseconds timeout) {
  auto t = NetTransport::with_base_url(sim.url(), timeout);
  if (!t) std::abort();
  return std::make_unique<NetTransport>(std::move(*t));
}

std::unique_ptr<OkxBroker> sim_broker(const kelvro_okx_sim::OkxSim& sim,
                                      std::chrono::milliseconds timeout) {
  return std::make_unique<OkxBroker>(net(sim, timeout), sim.api_credentials(), OkxTimings::zero());
}

OkxClient sim_client(const kelvro_okx_sim::OkxSim& sim, std::chrono::milliseconds timeout,
                     WallClock clock) {
  return OkxClient(net(sim, timeout), OkxTimings::zero(), std::move(clock));
}

OrderIntent intent(const char* symbol, const char* weight) {
  return OrderIntent{symbol, D(weight)};
}

}  // namespace okx_test
