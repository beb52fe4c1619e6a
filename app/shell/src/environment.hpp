// The OKX environment the application works in, as the settings keep it: the
// region (which of the exchange's entities holds the account) and whether
// the account is the exchange's demo-trading one. Each environment has its
// own keychain item and demo trading its own journal file, so rehearsing
// never shares a key, a run or a lock with the real account.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "app/shell/src/error.hpp"
#include "app/shell/src/settings.hpp"
#include "brokers/src/environment.hpp"
#include "brokers/src/keys.hpp"

namespace kelvro_shell {

using kelvro_brokers::OkxEnvironment;
using kelvro_brokers::OkxRegion;

// The journal's base name in demo trading (the live one is kJournalFileName).
inline constexpr std::string_view kDemoJournalFileName = "kelvro-demo.db";

// The settings' environment: an unset or unknown region is the global one,
// unset demo trading is off.
OkxEnvironment environment_of(const ShellSettings& settings);
// Records the environment in the settings.
void record_environment(ShellSettings& settings, const OkxEnvironment& env);

// The keychain item of the environment's API key: "okx-api-key" for the
// global live account (the item every earlier version used), else
// "okx-api-key-{region}" with "-demo" for demo trading, e.g.
// "okx-api-key-eea-demo", "okx-api-key-demo".
std::string okx_key_reference(const OkxEnvironment& env);
// The journal's base name: kelvro.db, or kelvro-demo.db in demo trading.
std::string_view journal_file_name(const OkxEnvironment& env);

// A key the exchange refused because it belongs to the other environment
// (live key in demo trading, demo key in live, or a key of another region's
// entity) becomes a Key error that says so in words; every other error is
// ShellError::from(e).
ShellError key_error_in(const kelvro_brokers::KeyError& e, const OkxEnvironment& env);
// The same words for the exchange's code and message seen anywhere else.
bool is_environment_mismatch(const kelvro_brokers::KeyError& e);

// The environment the running application is in, for the parts that only
// label what they show (notifications, the tray, the page's state). Set at
// start from the settings and after every switch.
class EnvironmentCell {
 public:
  OkxEnvironment get() const {
    const unsigned v = bits_.load();
    return OkxEnvironment{static_cast<OkxRegion>(v >> 1), (v & 1U) != 0};
  }
  void set(const OkxEnvironment& env) {
    bits_.store((static_cast<unsigned>(env.region) << 1) | (env.demo_trading ? 1U : 0U));
  }

 private:
  std::atomic<unsigned> bits_{0};
};

// What the notifications and the tray say before their own text while demo
// trading is on.
inline constexpr std::string_view kDemoTradingLabel = "모의투자";

}  // namespace kelvro_shell
