// The OKX environment: region and demo trading, against the simulated
// exchange through the same commands the page calls. Each environment keeps
// its own key and demo trading its own journal; the exchange sees the
// demo-trading header on exactly the requests of demo trading.
#include "app/shell/src/environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/src/assembly.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/credentials.hpp"
#include "app/shell/src/environment_commands.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/settings.hpp"
#include "app/shell/tests/support/scripted_deps.hpp"
#include "brokers/src/environment.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/recording_notifier.hpp"
#include "testing/src/refusing_keyring.hpp"
#include "testing/src/scripted_http.hpp"
#include "testing/src/scripted_transport.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvro_base::SecretString;
using kelvro_brokers::OkxEnvironment;
using kelvro_brokers::OkxRegion;
using kelvro_shell::CommandEnv;
using kelvro_shell::CoreHandle;
using kelvro_shell::ShellError;
using kelvro_shell::ShellSettings;

constexpr const char* kLiveUid = "44700000001";
constexpr const char* kDemoUid = "44700000909";

kelvro_core::KelvroCore* engine_in(CoreHandle& handle) {
  auto guard = handle.lock();
  EXPECT_TRUE(guard);
  return guard ? guard->core() : nullptr;
}

// The journal files beside the base name `stem` ("kelvro" or "kelvro-demo").
std::vector<std::string> journals(const fs::path& dir, const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() == stem.size() + 1 + 64 + 3 && name.rfind(stem + "-", 0) == 0 &&
        name.substr(name.size() - 3) == ".db")
      out.push_back(name);
  }
  return out;
}

// One exchange with a live key (the simulator's own) and a demo-trading key
// of another account; the transport of each region is recorded and leads to
// the simulator.
class Environments : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvro_okx_sim::KeyInfo demo;
    demo.uid = kDemoUid;
    demo.demo = true;
    demo_key_ = exchange_.add_key(demo);
    ASSERT_TRUE(exchange_.start());
  }

  // A signed-in installation in `dir` with no key yet.
  void sign_in(const fs::path& dir) {
    ShellSettings s;
    s.server_url = "https://signal.example";
    s.token_storage = "keyring";
    ASSERT_TRUE(kelvro_shell::save_settings(dir, s));
    ASSERT_TRUE(keyring_->inner().set("subscription-token", SecretString("access")));
  }

  CommandEnv env_for(const fs::path& dir) {
    CommandEnv e;
    e.config.endpoints.signal_url = "https://signal.example";
    e.config.endpoints.site_url = "https://site.example";
    e.config.endpoints.artifact_pubkey = kelvro_testing::signing_key().public_key;
    e.data_dir = [dir]() -> kelvro_base::Result<fs::path, ShellError> { return dir; };
    e.deps = shell_test::scripted_deps(keyring_, http_, kelvro_testing::ScriptedTransport());
    // Nothing reaches the exchange except through the region's transport.
    e.deps.okx_transport = nullptr;
    e.deps.okx_region_transport = [this](OkxRegion region) -> kelvro_shell::OkxTransportFactory {
      return [this, region]() -> kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                                                      kelvro_brokers::TransportError> {
        {
          std::lock_guard<std::mutex> hold(mu_);
          regions_.push_back(region);
        }
        auto transport = kelvro_brokers::NetTransport::with_base_url(exchange_.url(), 5000ms);
        if (!transport) return kelvro_base::fail(transport.error());
        return std::unique_ptr<kelvro_brokers::HttpTransport>(
            std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)));
      };
    };
    return e;
  }

  kelvro_base::Result<kelvro_shell::ApiKeyRegisteredDto, ShellError> register_key(
      const CommandEnv& e, CoreHandle& handle, const kelvro_okx_sim::SimCredentials& c) {
    return kelvro_shell::register_api_key(e, handle, SecretString(c.api_key),
                                          SecretString(c.secret), SecretString(c.passphrase));
  }

  std::vector<OkxRegion> regions() {
    std::lock_guard<std::mutex> hold(mu_);
    return regions_;
  }

  ShellSettings settings_of(const fs::path& dir) {
    auto loaded = kelvro_shell::load_settings(dir);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : ShellSettings{};
  }

  kelvro_okx_sim::OkxSim exchange_;
  kelvro_okx_sim::SimCredentials demo_key_;
  std::shared_ptr<kelvro_testing::RefusingKeyring> keyring_ =
      std::make_shared<kelvro_testing::RefusingKeyring>();
  std::shared_ptr<kelvro_testing::ScriptedHttp> http_ =
      std::make_shared<kelvro_testing::ScriptedHttp>();
  std::mutex mu_;
  std::vector<OkxRegion> regions_;
  kelvro_testing::TempDir tmp_{"kelvro-environments"};
};

TEST_F(Environments, EveryRegionAndModeTakesOnlyItsOwnKindOfKey) {
  struct Case {
    OkxRegion region;
    bool demo_trading;
    bool demo_key;
  };
  std::vector<Case> cases;
  for (OkxRegion region : {OkxRegion::Global, OkxRegion::Eea, OkxRegion::Us})
    for (bool demo_trading : {false, true})
      for (bool demo_key : {false, true}) cases.push_back({region, demo_trading, demo_key});

  int n = 0;
  for (const Case& c : cases) {
    const OkxEnvironment env{c.region, c.demo_trading};
    SCOPED_TRACE(kelvro_brokers::environment_name(env) + (c.demo_key ? " / demo key" : " / live key"));
    const fs::path dir = tmp_.path() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    keyring_ = std::make_shared<kelvro_testing::RefusingKeyring>();
    sign_in(dir);
    const CommandEnv e = env_for(dir);
    CoreHandle handle;
    kelvro_shell::EnvironmentCell cell;

    auto chosen = kelvro_shell::set_okx_environment(
        e, handle, cell, kelvro_brokers::region_name(c.region), c.demo_trading);
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(*chosen, env);
    EXPECT_EQ(cell.get(), env);
    EXPECT_EQ(kelvro_shell::environment_of(settings_of(dir)), env);
    EXPECT_EQ(engine_in(handle), nullptr) << "no key of this environment yet";

    const std::size_t seen_before = exchange_.requests().size();
    regions_.clear();
    const kelvro_okx_sim::SimCredentials key = c.demo_key ? demo_key_ : exchange_.credentials();
    auto registered = register_key(e, handle, key);
    const std::string reference = kelvro_shell::okx_key_reference(env);

    if (c.demo_key == c.demo_trading) {
      ASSERT_TRUE(registered) << registered.error().display();
      EXPECT_EQ(registered->account_id, c.demo_key ? kDemoUid : kLiveUid);
      EXPECT_TRUE(keyring_->item(reference).has_value());
      ASSERT_TRUE(settings_of(dir).okx_account);
      EXPECT_EQ(settings_of(dir).okx_account->keyring_ref, reference);
      ASSERT_NE(engine_in(handle), nullptr);
      // The journal of the mode, and only that one.
      EXPECT_EQ(journals(dir, "kelvro-demo").size(), c.demo_trading ? 1u : 0u);
      EXPECT_EQ(journals(dir, "kelvro").size(), c.demo_trading ? 0u : 1u);
    } else {
      ASSERT_FALSE(registered);
      const std::string shown = registered.error().display();
      EXPECT_NE(shown.find("이 키는 " + kelvro_brokers::environment_label(env) +
                           " 환경의 키가 아닙니다"),
                std::string::npos)
          << shown;
      EXPECT_NE(shown.find(c.demo_trading ? "실거래 계정에서 만든 키" : "모의투자용 키"),
                std::string::npos)
          << shown;
      EXPECT_NE(shown.find("50101"), std::string::npos) << shown;
      EXPECT_FALSE(keyring_->item(reference).has_value());
      EXPECT_FALSE(settings_of(dir).okx_account);
      EXPECT_EQ(engine_in(handle), nullptr);
      EXPECT_TRUE(journals(dir, "kelvro").empty());
      EXPECT_TRUE(journals(dir, "kelvro-demo").empty());
    }

    // Every request went to the region's host and carried the header
    // exactly when demo trading is on.
    for (OkxRegion r : regions()) EXPECT_EQ(r, c.region);
    EXPECT_FALSE(regions().empty());
    const auto seen = exchange_.requests();
    ASSERT_GT(seen.size(), seen_before);
    for (std::size_t i = seen_before; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].demo, c.demo_trading) << seen[i].method << " " << seen[i].target;
  }
}

TEST_F(Environments, SwitchingBackAndForthKeepsBothKeysAndBothJournals) {
  const fs::path dir = tmp_.path();
  sign_in(dir);
  const CommandEnv e = env_for(dir);
  CoreHandle handle;
  kelvro_shell::EnvironmentCell cell;

  auto live = register_key(e, handle, exchange_.credentials());
  ASSERT_TRUE(live) << live.error().display();
  const auto live_record = keyring_->item("okx-api-key");
  ASSERT_TRUE(live_record);
  ASSERT_NE(engine_in(handle), nullptr);
  const fs::path live_journal = engine_in(handle)->store().path();

  ASSERT_TRUE(kelvro_shell::set_okx_environment(e, handle, cell, "global", true));
  EXPECT_EQ(engine_in(handle), nullptr) << "the demo account has no key yet";
  auto demo = register_key(e, handle, demo_key_);
  ASSERT_TRUE(demo) << demo.error().display();
  const auto demo_record = keyring_->item("okx-api-key-demo");
  ASSERT_TRUE(demo_record);
  ASSERT_NE(engine_in(handle), nullptr);
  const fs::path demo_journal = engine_in(handle)->store().path();
  EXPECT_NE(demo_journal, live_journal);
  EXPECT_EQ(demo_journal.filename().string().rfind("kelvro-demo-", 0), 0u);
  EXPECT_EQ(keyring_->item("okx-api-key"), live_record) << "the live key is kept";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(kelvro_shell::set_okx_environment(e, handle, cell, "global", false));
    ASSERT_NE(engine_in(handle), nullptr) << "back on the live key without registering again";
    EXPECT_EQ(engine_in(handle)->store().path(), live_journal);
    EXPECT_FALSE(cell.get().demo_trading);

    ASSERT_TRUE(kelvro_shell::set_okx_environment(e, handle, cell, "global", true));
    ASSERT_NE(engine_in(handle), nullptr);
    EXPECT_EQ(engine_in(handle)->store().path(), demo_journal);
    EXPECT_TRUE(cell.get().demo_trading);
  }
  EXPECT_EQ(keyring_->item("okx-api-key"), live_record);
  EXPECT_EQ(keyring_->item("okx-api-key-demo"), demo_record);
  EXPECT_TRUE(fs::exists(live_journal));
  EXPECT_TRUE(fs::exists(demo_journal));

  // Another region has neither key: nothing is assembled, both stay.
  ASSERT_TRUE(kelvro_shell::set_okx_environment(e, handle, cell, "eea", false));
  EXPECT_EQ(engine_in(handle), nullptr);
  EXPECT_EQ(keyring_->item("okx-api-key"), live_record);

  // Discarding removes only the key of the environment in use.
  ASSERT_TRUE(kelvro_shell::set_okx_environment(e, handle, cell, "global", true));
  ASSERT_TRUE(kelvro_shell::discard_api_key(*keyring_, handle,
                                            kelvro_shell::okx_key_reference(cell.get())));
  EXPECT_FALSE(keyring_->item("okx-api-key-demo"));
  EXPECT_EQ(keyring_->item("okx-api-key"), live_record);
  ASSERT_TRUE(kelvro_shell::set_okx_environment(e, handle, cell, "global", false));
  EXPECT_NE(engine_in(handle), nullptr);
}

TEST_F(Environments, AnUnknownRegionChangesNothing) {
  const fs::path dir = tmp_.path();
  sign_in(dir);
  const CommandEnv e = env_for(dir);
  CoreHandle handle;
  kelvro_shell::EnvironmentCell cell;
  const std::string before = [&] {
    auto t = kelvro_shell::settings_text(settings_of(dir));
    return t ? *t : std::string();
  }();
  for (const char* region : {"", "asia", "EEA", " eea", "global\n"}) {
    SCOPED_TRACE(region);
    auto r = kelvro_shell::set_okx_environment(e, handle, cell, region, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "셸 설정 저장/조회 오류: OKX 지역은 global, eea, us 중 하나여야 합니다");
  }
  auto after = kelvro_shell::settings_text(settings_of(dir));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, before);
  EXPECT_EQ(cell.get(), OkxEnvironment{});
}

TEST(Environment, TheApplicationReachesEachRegionsHostUnlessTheProfileNamesOne) {
  const auto base_url_of = [](const kelvro_shell::OkxTransportFactory& factory) -> std::string {
    if (!factory) return "<no factory>";
    auto t = factory();
    if (!t) return "<" + t.error().display() + ">";
    auto* net = dynamic_cast<kelvro_brokers::NetTransport*>(t->get());
    return net ? net->base_url() : std::string("<not the network>");
  };
  auto production = kelvro_shell::resolve_config(
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(production) << production.error().display();
  const auto deps = kelvro_shell::production_deps(*production);
  EXPECT_EQ(base_url_of(kelvro_shell::region_transport(deps, OkxRegion::Global)),
            production->endpoints.okx_url);
  EXPECT_EQ(base_url_of(kelvro_shell::region_transport(deps, OkxRegion::Eea)),
            "https://eea.okx.com");
  EXPECT_EQ(base_url_of(kelvro_shell::region_transport(deps, OkxRegion::Us)), "https://us.okx.com");

  // The custom-endpoints profile's exchange serves every region.
  auto custom = kelvro_shell::resolve_config([](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVRO_OKX_URL") return "http://127.0.0.1:9";
    return std::nullopt;
  });
  ASSERT_TRUE(custom) << custom.error().display();
  const auto custom_deps = kelvro_shell::production_deps(*custom);
  for (OkxRegion region : {OkxRegion::Global, OkxRegion::Eea, OkxRegion::Us})
    EXPECT_EQ(base_url_of(kelvro_shell::region_transport(custom_deps, region)),
              "http://127.0.0.1:9");
}

TEST(Environment, KeyItemsAndJournalNames) {
  struct Case {
    OkxEnvironment env;
    const char* reference;
    const char* journal;
  };
  const std::vector<Case> cases = {
      {{OkxRegion::Global, false}, "okx-api-key", "kelvro.db"},
      {{OkxRegion::Global, true}, "okx-api-key-demo", "kelvro-demo.db"},
      {{OkxRegion::Eea, false}, "okx-api-key-eea", "kelvro.db"},
      {{OkxRegion::Eea, true}, "okx-api-key-eea-demo", "kelvro-demo.db"},
      {{OkxRegion::Us, false}, "okx-api-key-us", "kelvro.db"},
      {{OkxRegion::Us, true}, "okx-api-key-us-demo", "kelvro-demo.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(kelvro_shell::okx_key_reference(c.env), c.reference);
    EXPECT_EQ(kelvro_shell::journal_file_name(c.env), c.journal);
    ShellSettings s;
    kelvro_shell::record_environment(s, c.env);
    EXPECT_EQ(kelvro_shell::environment_of(s), c.env);
  }
  // What every earlier version stored is the global live environment.
  EXPECT_EQ(kelvro_shell::okx_key_reference({}), kelvro_shell::kOkxKeyReference);
  EXPECT_EQ(kelvro_shell::environment_of(ShellSettings{}), OkxEnvironment{});
}

TEST(Environment, OnlyTheMismatchCodeGetsTheEnvironmentWords) {
  using kelvro_brokers::ExchangeFailure;
  using kelvro_brokers::KeyError;
  const OkxEnvironment demo{OkxRegion::Us, true};
  const KeyError mismatch(ExchangeFailure::of_api("50101", "APIKey does not match current environment"));
  const std::string shown = kelvro_shell::key_error_in(mismatch, demo).display();
  EXPECT_EQ(shown.rfind("키 등록/폐기 오류: 이 키는 미국 모의투자 환경의 키가 아닙니다.", 0), 0u)
      << shown;
  // As the exchange answers it: HTTP 401 with the code in the envelope.
  const KeyError answered(ExchangeFailure::of_http(
      401, R"({"msg":"APIKey does not match current environment","code":"50101"})"));
  EXPECT_EQ(kelvro_shell::key_error_in(answered, demo).display(), shown);
  for (const KeyError& other : {KeyError(ExchangeFailure::of_api("50111", "Invalid OK-ACCESS-KEY")),
                                KeyError(ExchangeFailure::of_http(401, "50101")),
                                KeyError(ExchangeFailure::of_http(
                                    401, R"({"msg":"Invalid OK-ACCESS-KEY","code":"50111"})")),
                                KeyError(ExchangeFailure::of_http(500, R"({"code":"50101"})")),
                                KeyError::of(KeyError::Kind::ReadOnly, "read_only")}) {
    EXPECT_EQ(kelvro_shell::key_error_in(other, demo), ShellError::from(other));
  }
}

TEST(Environment, NoticesSayDemoTradingWhileItIsOn) {
  auto inner = std::make_shared<kelvro_testing::RecordingNotifier>();
  kelvro_shell::EnvironmentCell cell;
  kelvro_shell::EnvironmentNotifier notifier(inner,
                                            [&cell] { return cell.get().demo_trading; });
  ASSERT_TRUE(notifier.try_notify(kelvro_shell::NoticeKind::RebalanceDone, "완료"));
  cell.set({OkxRegion::Eea, true});
  ASSERT_TRUE(notifier.try_notify(kelvro_shell::NoticeKind::Alarm, "경보"));
  cell.set({OkxRegion::Eea, false});
  ASSERT_TRUE(notifier.try_notify(kelvro_shell::NoticeKind::Alarm, "경보"));
  const auto shown = inner->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].body, "완료");
  EXPECT_EQ(shown[1].body, "[모의투자] 경보");
  EXPECT_EQ(shown[1].kind, kelvro_shell::NoticeKind::Alarm);
  EXPECT_EQ(shown[2].body, "경보");

  // The platform's failure still reaches the caller.
  inner->fail_with(ShellError::notification("no bus"));
  EXPECT_FALSE(notifier.try_notify(kelvro_shell::NoticeKind::Alarm, "x"));
}

TEST(Environment, TheCellHoldsEveryEnvironment) {
  kelvro_shell::EnvironmentCell cell;
  EXPECT_EQ(cell.get(), OkxEnvironment{});
  for (OkxRegion region : {OkxRegion::Global, OkxRegion::Eea, OkxRegion::Us})
    for (bool demo : {false, true}) {
      cell.set({region, demo});
      EXPECT_EQ(cell.get(), (OkxEnvironment{region, demo}));
    }
}

}  // namespace
