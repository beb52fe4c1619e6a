// Assembly dependencies that reach nothing outside the test process: the
// given keychain, a scripted signal-service client and OKX transport, the
// test signing key and no waits.
#pragma once

#include <memory>
#include <utility>

#include "app/shell/src/assembly.hpp"
#include "app/shell/src/keyring.hpp"
#include "testing/src/keys.hpp"
#include "testing/src/scripted_http.hpp"
#include "testing/src/scripted_transport.hpp"

namespace shell_test {

inline kelvro_shell::AssemblyDeps scripted_deps(
    std::shared_ptr<kelvro_platform::KeyringStore> keyring,
    std::shared_ptr<kelvro_testing::ScriptedHttp> http, kelvro_testing::ScriptedTransport okx) {
  kelvro_shell::AssemblyDeps d;
  d.keyring = std::move(keyring);
  d.artifact_pubkey = kelvro_testing::signing_key().public_key;
  d.signal_http = [http = std::move(http)]()
      -> kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>, std::string> {
    return std::shared_ptr<kelvro_base::HttpClient>(http);
  };
  // Copies of a scripted transport share one script and one record.
  d.okx_transport =
      [okx =
           std::move(okx)]() -> kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                                                    kelvro_brokers::TransportError> {
    return std::unique_ptr<kelvro_brokers::HttpTransport>(
        std::make_unique<kelvro_testing::ScriptedTransport>(okx));
  };
  d.okx_timings = kelvro_brokers::OkxTimings::zero();
  return d;
}

}  // namespace shell_test
