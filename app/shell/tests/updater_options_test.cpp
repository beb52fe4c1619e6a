// What the shell hands the updater: the options built from the configuration
// and this build, the placeholder key a build keeps until a packager sets
// the release key, and the hold on the engine a restart waits for. The
// updater itself is tested with app/update.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/src/config.hpp"
#include "app/shell/src/lib.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "app/update/src/updater.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvro_update::UpdateOutcome;

kelvro_shell::ShellConfig built_in_config() {
  kelvro_shell::ShellConfig config;
  config.endpoints = kelvro_shell::built_in_endpoints();
  return config;
}

TEST(UpdaterOptions, TheConfigurationsSiteAndKeyThisBuildAndThisProgram) {
  kelvro_shell::ShellConfig config;
  config.endpoints.site_url = "https://site.example";
  config.endpoints.updater_pubkey = "a2V5";
  const auto o = kelvro_shell::updater_options(config, {"kelvro", "--hidden"});
  EXPECT_EQ(o.site_url, "https://site.example");
  EXPECT_EQ(o.public_key, "a2V5");
  EXPECT_EQ(o.running_version, kelvro_telemetry::app_version());
  EXPECT_EQ(o.executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(o.argv, (std::vector<std::string>{"kelvro", "--hidden"}));
  EXPECT_FALSE(o.restart);
  EXPECT_FALSE(o.hold_for_restart);
}

// The profile's CA file reaches the updater's client only for an overridden
// site; otherwise the updater builds its own client on the system's store.
TEST(UpdaterOptions, TheProfilesCaFileServesAnOverriddenSiteOnly) {
  kelvro_shell::ShellConfig config = built_in_config();
  config.endpoints.custom_ca_pem = "-----BEGIN CERTIFICATE-----\n";
  config.overrides = {std::string(kelvro_shell::kEnvCaFile)};
  EXPECT_FALSE(kelvro_shell::updater_options(config, {"kelvro"}).http);
  config.overrides.insert(config.overrides.begin(), std::string(kelvro_shell::kEnvSiteUrl));
  EXPECT_TRUE(kelvro_shell::updater_options(config, {"kelvro"}).http);
  EXPECT_FALSE(kelvro_shell::updater_options(built_in_config(), {"kelvro"}).http);
}

TEST(UpdaterOptions, ThisBuildsVersionIsASemanticVersion) {
  EXPECT_TRUE(kelvro_update::parse_semver(kelvro_telemetry::app_version()));
}

// A build configured with the default key checks for nothing: every check
// fails as a configuration error before the site is asked.
TEST(UpdaterOptions, TheBuiltInPlaceholderKeyIsAConfigurationErrorOfEveryCheck) {
  if (kelvro_update::update_platform().empty()) GTEST_SKIP() << "no release for this processor";
  kelvro_testing::TempDir tmp{"kelvro-updater-options"};
  const fs::path exe = tmp.path() / "kelvro";
  std::ofstream(exe, std::ios::binary) << "old build";
  auto opts = kelvro_shell::updater_options(built_in_config(), {exe.string()});
  opts.executable = exe;
  opts.dpkg_list = tmp.path() / "kelvro.list";
  // Nothing listens there; a request would fail as a network error instead.
  opts.site_url = "http://127.0.0.1:9";
  bool restarted = false;
  opts.restart = [&] { restarted = true; };
  std::vector<std::string> reports;
  kelvro_testing::CapturingSink sink;
  auto result = kelvro_update::startup_update_check(
      opts, [&](std::string_view, std::string_view message) { reports.emplace_back(message); });
  EXPECT_EQ(result.outcome, UpdateOutcome::CheckFailed);
  EXPECT_EQ(result.detail.rfind("업데이트 설정 오류: 업데이트 공개키: ", 0), 0u) << result.detail;
  EXPECT_EQ(reports.size(), 1u);
  auto again = kelvro_update::check_update_between_cycles(opts);
  EXPECT_EQ(again.outcome, UpdateOutcome::CheckFailed);
  EXPECT_EQ(again.detail.rfind("업데이트 설정 오류: 업데이트 공개키: ", 0), 0u) << again.detail;
  EXPECT_FALSE(restarted);
  std::ifstream in(exe, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old build");
}

// The updater's hold before a restart waits for the engine a manual run
// holds, keeps it while held and gives it back when dropped.
TEST(EngineHoldForRestart, WaitsForTheRunAndKeepsTheEngine) {
  auto core = std::make_shared<kelvro_shell::CoreHandle>();
  auto hold = kelvro_shell::engine_hold_for_restart(core);
  auto locked = core->lock();
  ASSERT_TRUE(locked);
  std::optional<kelvro_shell::CoreHandle::Guard> manual_run(std::move(*locked));
  std::atomic<bool> held{false};
  std::shared_ptr<void> kept;
  std::thread restart([&] {
    kept = hold();
    held = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(held.load());
  manual_run.reset();
  restart.join();
  EXPECT_TRUE(held.load());
  auto during = core->try_lock();
  ASSERT_TRUE(during);
  EXPECT_FALSE(during->has_value());
  kept.reset();
  auto after = core->try_lock();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

}  // namespace
