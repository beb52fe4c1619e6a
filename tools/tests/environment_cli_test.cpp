// kelvro-cli with --region and --demo-trading against the simulators: a live
// run and a demo-trading run of one artifact both execute, each in its own
// journal and on its own account; a key of the other environment is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/src/json.hpp"
#include "tools/tests/cycle_support.hpp"

namespace cycle_e2e {
namespace {

constexpr const char* kDemoUid = "44700000909";

class EnvironmentCli : public CycleE2e {
 protected:
  void SetUp() override {
    CycleE2e::SetUp();
    // The demo-trading account: its own exchange, funded the same way, whose
    // key belongs to the demo environment.
    demo_ = std::make_unique<kelvro_okx_sim::OkxSim>();
    kelvro_okx_sim::KeyInfo info;
    info.uid = kDemoUid;
    info.demo = true;
    demo_->set_key_info(info);
    demo_->set_balance("USDT", D("10000"));
    for (auto [t, px] : std::vector<std::pair<const char*, const char*>>{
             {"AAPL", "100"}, {"MSFT", "200"}, {"NVDA", "50"}, {"TSLA", "25"}})
      demo_->add_stock_token({t, D(px), D(px)});
    ASSERT_TRUE(demo_->start());
  }
  void TearDown() override {
    if (demo_) demo_->stop();
    CycleE2e::TearDown();
  }

  // One cycle against `exchange` with `key` in the environment, flags form.
  CliResult run_on(const kelvro_okx_sim::OkxSim& exchange, const kelvro_okx_sim::OkxSim& key,
                   const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {
        cli_path(),     "cycle",      "--data-dir", dir_.string(), "--signal-url",
        signal_->url(), "--strategy", kStrategy,    "--pubkey",    signal_->public_key_hex(),
        "--okx-url",    exchange.url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto& c = key.credentials();
    std::map<std::string, std::string> env = {{"KELVRO_SIGNAL_TOKEN", signal_->token()},
                                              {"OKX_API_KEY", c.api_key},
                                              {"OKX_API_SECRET", c.secret},
                                              {"OKX_API_PASSPHRASE", c.passphrase}};
    auto r = kelvro_testing::run_process(argv, env);
    CliResult out{r.exit_code, std::move(r.out), std::move(r.err), nullptr};
    for (const std::string& secret : {c.api_key, c.secret, c.passphrase}) {
      EXPECT_EQ(out.out.find(secret), std::string::npos);
      EXPECT_EQ(out.err.find(secret), std::string::npos);
    }
    auto j = kelvro_base::parse_json(out.out);
    if (j && j->is_object()) out.json = *j;
    return out;
  }

  static void expect_marked(const kelvro_okx_sim::OkxSim& exchange, bool demo) {
    const auto seen = exchange.requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_EQ(r.demo, demo) << r.method << " " << r.target;
  }

  std::filesystem::path demo_journal() const {
    return kelvro_core::Store::account_file_path(dir_ / "kelvro-demo.db",
                                                 {kDemoUid, "okx", "4***9", "okx-api-key"});
  }

  std::unique_ptr<kelvro_okx_sim::OkxSim> demo_;
};

TEST_F(EnvironmentCli, ALiveRunAndADemoRunOfOneArtifactBothExecute) {
  auto chain = signal_->set_chain(
      kStrategy, {spec({{"AAPL", "0.5"}, {"MSFT", "0.5"}}, utc_today().plus_days(-2))});
  const std::string hash = chain.back().hash;

  auto live = run_on(*okx_, *okx_, {});
  ASSERT_EQ(live.exit_code, 0) << live.out << live.err;
  EXPECT_EQ(str_or_empty(live.json, "outcome"), "executed");
  EXPECT_EQ(okx_->orders().size(), 2u);

  // The same artifact in demo trading: not "already executed", because the
  // demo journal is another file of another account.
  auto demo = run_on(*demo_, *demo_, {"--demo-trading"});
  ASSERT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_EQ(str_or_empty(demo.json, "outcome"), "executed");
  EXPECT_EQ(str_or_empty(demo.json, "artifact_hash"), hash);
  EXPECT_EQ(demo_->orders().size(), 2u);
  EXPECT_EQ(okx_->orders().size(), 2u) << "nothing more on the live account";

  // Each journal holds its own run; neither run is repeated.
  EXPECT_TRUE(std::filesystem::exists(journal_file()));
  EXPECT_TRUE(std::filesystem::exists(demo_journal()));
  EXPECT_NE(journal_file(), demo_journal());
  auto live_again = run_on(*okx_, *okx_, {});
  EXPECT_EQ(str_or_empty(live_again.json, "outcome"), "already_executed") << live_again.out;
  auto demo_again = run_on(*demo_, *demo_, {"--demo-trading"});
  EXPECT_EQ(str_or_empty(demo_again.json, "outcome"), "already_executed") << demo_again.out;
  EXPECT_EQ(okx_->orders().size(), 2u);
  EXPECT_EQ(demo_->orders().size(), 2u);

  // The header went with every request of demo trading, with none of live.
  expect_marked(*okx_, false);
  expect_marked(*demo_, true);
}

TEST_F(EnvironmentCli, AKeyOfTheOtherEnvironmentIsRefusedBeforeAnyOrder) {
  signal_->set_chain(kStrategy, {spec({{"AAPL", "1"}}, utc_today().plus_days(-2))});
  // The live key with the demo header, and the demo key without it.
  auto live_key_in_demo = run_on(*okx_, *okx_, {"--demo-trading"});
  EXPECT_EQ(live_key_in_demo.exit_code, 1) << live_key_in_demo.out;
  EXPECT_NE(live_key_in_demo.out.find("50101"), std::string::npos) << live_key_in_demo.out;
  auto demo_key_live = run_on(*demo_, *demo_, {"--region", "global"});
  EXPECT_EQ(demo_key_live.exit_code, 1) << demo_key_live.out;
  EXPECT_NE(demo_key_live.out.find("50101"), std::string::npos) << demo_key_live.out;
  EXPECT_TRUE(okx_->orders().empty());
  EXPECT_TRUE(demo_->orders().empty());
}

TEST_F(EnvironmentCli, WrongEnvironmentFlagsAreUsageErrors) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--region", "asia"}, {"--region", "EEA"}, {"--region"}}) {
    auto r = run_on(*okx_, *okx_, extra);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// kelvro-cli okx: the read-only look, in either environment.
TEST_F(EnvironmentCli, TheOkxCommandReadsEachAccountInItsOwnEnvironment) {
  const auto okx_cli = [&](const kelvro_okx_sim::OkxSim& exchange,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {cli_path(), "okx", "--base-url", exchange.url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto& c = exchange.credentials();
    return kelvro_testing::run_process(argv, {{"OKX_API_KEY", c.api_key},
                                              {"OKX_API_SECRET", c.secret},
                                              {"OKX_API_PASSPHRASE", c.passphrase}});
  };
  auto demo = okx_cli(*demo_, {"--demo-trading", "--region", "eea", "config"});
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_NE(demo.out.find(std::string("\"account_id\":\"") + kDemoUid + "\""), std::string::npos)
      << demo.out;
  // Public reads carry the header too.
  auto quote = okx_cli(*demo_, {"--demo-trading", "quote", "AAPL"});
  EXPECT_EQ(quote.exit_code, 0) << quote.out;
  expect_marked(*demo_, true);

  auto refused = okx_cli(*demo_, {"config"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("50101"), std::string::npos) << refused.out;

  auto live = okx_cli(*okx_, {"--region", "us", "config"});
  EXPECT_EQ(live.exit_code, 0) << live.out;
  expect_marked(*okx_, false);

  auto bad = okx_cli(*okx_, {"--region", "mars", "config"});
  EXPECT_EQ(bad.exit_code, 2);
}

}  // namespace
}  // namespace cycle_e2e
