// Shared helpers of the broker tests: decimals, fixed credentials and clock,
// clients over the scripted transport or a simulator.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/scripted_transport.hpp"

namespace okx_test {

using kelvro_base::Decimal;
using kelvro_testing::ScriptedTransport;

Decimal D(const char* text);

// Key "test-key", secret "test-secret", passphrase "test-pass".
kelvro_brokers::ApiCredentials test_credentials();

// 2024-01-02T03:04:05.678Z
std::chrono::system_clock::time_point fixed_time();
kelvro_brokers::WallClock fixed_clock();

// A client with zero pauses over a scripted transport the test keeps a copy of.
struct Scripted {
  kelvro_testing::ScriptedTransport transport;
  kelvro_brokers::OkxClient client;
  Scripted();
};

// A broker with zero pauses over real HTTP to the simulator.
std::unique_ptr<kelvro_brokers::OkxBroker> sim_broker(
    const kelvro_okx_sim::OkxSim& sim,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A client with zero pauses over real HTTP to the simulator.
kelvro_brokers::OkxClient sim_client(
    const kelvro_okx_sim::OkxSim& sim,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
    kelvro_brokers::WallClock clock = {});

kelvro_brokers::OrderIntent intent(const char* symbol, const char* weight);

}  // namespace okx_test
