// kelvro-cli cycle on the application's own setup: settings.json in the
// custom profile's data directory, the tokens and the OKX key in the session
// keychain under "kelvro-custom". Needs a Secret Service: it runs under
// scripts/session-tests.sh (a private bus with gnome-keyring), and skips
// anywhere else so that it never touches a real desktop session's keychain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/platform/src/os_keyring.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/keyring.hpp"
#include "app/shell/src/settings.hpp"
#include "tools/tests/cycle_support.hpp"

namespace cycle_e2e {
namespace {

bool in_private_session() {
  const char* v = std::getenv("KELVRO_IN_SESSION");
  return v && std::string(v) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

class CycleOnKeychain : public CycleE2e {
 protected:
  void SetUp() override {
    if (!in_private_session()) GTEST_SKIP() << "needs scripts/session-tests.sh";
    auto probe = keyring_.get("probe");
    if (!probe) {
      if (std::getenv("KELVRO_REQUIRE_SECRET_SERVICE")) FAIL() << probe.error().display();
      GTEST_SKIP() << "no usable Secret Service: " << probe.error().display();
    }
    CycleE2e::SetUp();
  }
  void TearDown() override {
    for (const char* r : {"okx-api-key", "subscription-token", "subscription-refresh-token"})
      (void)keyring_.remove(r);
    CycleE2e::TearDown();
  }

  std::filesystem::path xdg() const { return dir_ / "xdg"; }
  std::filesystem::path data_dir() const { return xdg() / "io.kelvro.Kelvro-custom"; }

  CliResult run_own_cycle() const {
    kelvro_testing::ProcessSpec spec;
    spec.argv = {cli_path(), "cycle"};
    spec.env = {{"XDG_DATA_HOME", xdg().string()},
                {"KELVRO_SIGNAL_URL", signal_->url()},
                {"KELVRO_OKX_URL", okx_->url()},
                {"KELVRO_ARTIFACT_PUBKEY", signal_->public_key_hex()}};
    spec.unset_env = {"KELVRO_SIGNAL_TOKEN", "OKX_API_KEY", "OKX_API_SECRET", "OKX_API_PASSPHRASE"};
    return parse(kelvro_testing::run_process(spec));
  }

  kelvro_platform::OsKeyring keyring_{std::string(kelvro_shell::kCustomKeychainService)};
};

TEST_F(CycleOnKeychain, RunsOnTheApplicationsSettingsKeychainAndJournal) {
  signal_->set_chain(kStrategy, {spec({{"AAPL", "0.5"}, {"MSFT", "0.5"}}, utc_today())});
  std::filesystem::create_directories(data_dir());
  kelvro_shell::ShellSettings settings;
  settings.server_url = signal_->url();
  settings.token_storage = "keyring";
  ASSERT_TRUE(kelvro_shell::save_settings(data_dir(), settings));
  ASSERT_TRUE(keyring_.set("subscription-token", kelvro_base::SecretString(signal_->token())));
  ASSERT_TRUE(kelvro_shell::store_credentials(keyring_, "okx-api-key", okx_->api_credentials()));

  auto first = run_own_cycle();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(str_or_empty(first.json, "outcome"), "executed") << first.out;
  EXPECT_FALSE(orders().empty());
  // The account was read from the exchange and bound, as the application does.
  auto stored = kelvro_shell::load_settings(data_dir());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->okx_account, account());
  EXPECT_TRUE(std::filesystem::exists(
      kelvro_core::Store::account_file_path(data_dir() / "kelvro.db", account())));

  // The same journal: the artifact is not executed a second time.
  const auto placed = orders().size();
  auto second = run_own_cycle();
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(str_or_empty(second.json, "outcome"), "already_executed") << second.out;
  EXPECT_EQ(orders().size(), placed);
}

}  // namespace
}  // namespace cycle_e2e
