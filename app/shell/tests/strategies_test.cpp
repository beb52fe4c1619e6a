// The strategy catalog, choosing a strategy, and the backtest curves, on
// real settings files in temporary directories and against the signal
// simulator on loopback.
#include "app/shell/src/strategies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/src/keyring.hpp"
#include "app/shell/src/settings.hpp"
#include "app/shell/tests/support/scripted_deps.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/keys.hpp"
#include "testing/src/scripted_http.hpp"
#include "testing/src/scripted_transport.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using kelvro_base::SecretString;
using kelvro_platform::MemoryKeyring;
using kelvro_shell::AssemblyDeps;
using kelvro_shell::CoreHandle;
using kelvro_shell::ShellError;
using kelvro_shell::ShellSettings;
using kelvro_shell::StrategyDto;

// Keeps a missing file apart from an empty one, which the tests need to show that a refused choice
// creates no file.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// code under test opens the file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The ids of the entries marked active.
std::vector<std::string> active_ids(const std::vector<StrategyDto>& list) {
  // Keeps catalog order and collects every match, so comparing with a one-element list also proves
  // that no second entry is marked.
  std::vector<std::string> ids;
  for (const StrategyDto& dto : list)
    if (dto.active) ids.push_back(dto.id);
  return ids;
}

// With no settings file the default entry is the active one. The figures are strings with sign and
// percent already in place, so the page gets finished text.
TEST(StrategyCatalog, ThePageGetsTheEntriesInOrderWithTheirExactTexts) {
  kelvro_testing::TempDir tmp("kelvro-strategies");
  auto list = kelvro_shell::get_strategies(tmp.path());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(
      kelvro_base::dump_compact(kelvro_shell::to_json(*list)),
      R"([{"id":"composite_equal_k10","label":"밸런스드","description":"가치·모멘텀·퀄리티 3팩터 균등가중 — 위험조정수익 기준 최종 채택안.","total_return_pct":"+735.11%","max_drawdown_pct":"7.41%","sharpe":"2.142","active":true},)"
      R"({"id":"value_tilt_k10","label":"밸류 중심","description":"가치 60% 비중 — 낙폭이 가장 얕고, 완만하게 우상향.","total_return_pct":"+780.34%","max_drawdown_pct":"5.77%","sharpe":"2.106","active":false},)"
      R"({"id":"momentum_only_k10","label":"모멘텀","description":"12-1 모멘텀 단일 팩터 — 총수익은 가장 높지만 낙폭도 가장 크다.","total_return_pct":"+970.22%","max_drawdown_pct":"14.51%","sharpe":"2.036","active":false}])");
  // The assembly's fallback and id list come from the same catalog.
  EXPECT_EQ(kelvro_shell::kDefaultStrategyId, "composite_equal_k10");
  // Must hold before the loop, which indexes both lists with the same position.
  ASSERT_EQ(kelvro_shell::kStrategyIds.size(), list->size());
  for (std::size_t i = 0; i < list->size(); ++i)
    EXPECT_EQ(kelvro_shell::kStrategyIds[i], (*list)[i].id);
}

// A stored id counts only if it matches a catalog id exactly, case included. Anything else marks
// the default and is not an error.
TEST(StrategyCatalog, TheStoredChoiceIsActiveAndAnythingElseFallsBackToTheDefault) {
  struct Case {
    const char* name;
    // None and "{}" are separate cases: the first has no file at all, the second a file without a
    // choice, and both lead to the default.
    std::optional<std::string> file;  // none: no settings file
    std::string active;
  };
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, "composite_equal_k10"},
      {"empty object", "{}", "composite_equal_k10"},
      {"null strategy", R"({"strategy_id":null})", "composite_equal_k10"},
      {"stored choice", R"({"strategy_id":"momentum_only_k10"})", "momentum_only_k10"},
      {"no longer offered", R"({"strategy_id":"growth_k20"})", "composite_equal_k10"},
      {"other spelling", R"({"strategy_id":"VALUE_TILT_K10"})", "composite_equal_k10"},
      {"empty id", R"({"strategy_id":""})", "composite_equal_k10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir tmp("kelvro-strategies");
    if (c.file) write_file(tmp / "settings.json", *c.file);
    auto list = kelvro_shell::get_strategies(tmp.path());
    ASSERT_TRUE(list) << list.error();
    // One element expected: falling back must neither leave the list without a mark nor mark two
    // entries.
    EXPECT_EQ(active_ids(*list), std::vector<std::string>{c.active});
  }
}

TEST(StrategyCatalog, ACorruptSettingsFileIsTheListsError) {
  kelvro_testing::TempDir tmp("kelvro-strategies");
  // A number where text belongs makes the whole file unreadable. This differs from an unknown id,
  // which is valid text and only falls back to the default.
  write_file(tmp / "settings.json", R"({"strategy_id": 7})");
  auto list = kelvro_shell::get_strategies(tmp.path());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), ShellError::Kind::Settings);
  EXPECT_TRUE(
      list.error().display().starts_with("셸 설정 저장/조회 오류: settings.json 파싱 실패: "))
      << list.error().display();
}

TEST(SetStrategy, AnIdOutsideTheCatalogIsRefusedAndNothingIsWritten) {
  // Near misses in case, spacing, length and content. The last is the valid 14-character id
  // followed by a NUL, 15 bytes in all, which a comparison that stops at the terminator would
  // accept.
  const std::vector<std::string> ids = {"VALUE_TILT_K10",
                                        "Value_tilt_k10",
                                        "value_tilt_k10 ",
                                        " value_tilt_k10",
                                        "value_tilt",
                                        "value_tilt_k100",
                                        "",
                                        "growth_k20",
                                        std::string("value_tilt_k10\0", 15)};
  // Each id is tried without a file and with one, since refusing must neither create settings.json
  // nor rewrite it.
  for (const bool with_file : {false, true}) {
    for (const std::string& id : ids) {
      SCOPED_TRACE((with_file ? "existing file, id " : "no file, id ") + id);
      kelvro_testing::TempDir tmp("kelvro-strategies");
      // The stored id is itself outside the catalog, yet a refused choice must not correct it on
      // the way.
      const std::string before = R"({"strategy_id":"growth_k20","auto_rebalance":true})";
      if (with_file) write_file(tmp / "settings.json", before);
      CoreHandle handle;
      auto chosen = kelvro_shell::set_strategy(tmp.path(), handle, id);
      ASSERT_FALSE(chosen);
      // The id is repeated in the message exactly as given, spaces and NUL included.
      EXPECT_EQ(chosen.error(), ShellError::settings("알 수 없는 전략: " + id));
      EXPECT_EQ(chosen.error().display(), "셸 설정 저장/조회 오류: 알 수 없는 전략: " + id);
      // Without a file beforehand the expected value is none, so even an empty settings.json would
      // fail the test.
      EXPECT_EQ(read_file(tmp / "settings.json"),
                with_file ? std::optional<std::string>(before) : std::nullopt);
    }
  }
}

// The handle holds no engine, so the choice has nowhere to go but the file; that is still a
// success, and a later read of the list picks it up.
TEST(SetStrategy, WhileUnconfiguredTheChoiceGoesToTheSettingsOnly) {
  kelvro_testing::TempDir tmp("kelvro-strategies");
  CoreHandle handle;
  auto chosen = kelvro_shell::set_strategy(tmp.path(), handle, "value_tilt_k10");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->id, "value_tilt_k10");
  EXPECT_EQ(chosen->label, "밸류 중심");
  // The returned entry already carries the mark, so the caller need not fetch the list again to
  // show the choice.
  EXPECT_TRUE(chosen->active);
  EXPECT_EQ(kelvro_base::dump_compact(kelvro_shell::to_json(*chosen)),
            R"({"id":"value_tilt_k10","label":"밸류 중심","description":"가치 60% 비중 — 낙폭이 )"
            R"(가장 얕고, 완만하게 우상향.","total_return_pct":"+780.34%","max_drawdown_pct":)"
            R"("5.77%","sharpe":"2.106","active":true})");

  // A new file in which only the strategy is set.
  ShellSettings only_strategy;
  only_strategy.strategy_id = "value_tilt_k10";
  // Compares with the serializer's own output instead of a literal, so this test does not repeat
  // the file format, only which field is set.
  EXPECT_EQ(read_file(tmp / "settings.json"), *kelvro_shell::settings_text(only_strategy));
  // Storing a choice must not assemble an engine as a side effect.
  EXPECT_FALSE(handle.lock()->runtime().configured());

  auto list = kelvro_shell::get_strategies(tmp.path());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(active_ids(*list), std::vector<std::string>{"value_tilt_k10"});

  // Choosing again moves the mark; the other fields stay.
  ASSERT_TRUE(
      kelvro_shell::update_settings(tmp.path(), [](ShellSettings& s) { s.auto_rebalance = true; }));
  // Runs on a file that now has a second field, so a save built from fresh settings instead of the
  // stored ones would lose auto_rebalance.
  ASSERT_TRUE(kelvro_shell::set_strategy(tmp.path(), handle, "momentum_only_k10"));
  auto settings = kelvro_shell::load_settings(tmp.path());
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->strategy_id, "momentum_only_k10");
  EXPECT_EQ((*settings)->auto_rebalance, true);
  EXPECT_EQ(active_ids(*kelvro_shell::get_strategies(tmp.path())),
            std::vector<std::string>{"momentum_only_k10"});
}

// The id is valid, so only the unreadable file can stop the call. Its content must stay, since
// replacing it would discard whatever could still be recovered by hand.
TEST(SetStrategy, ACorruptSettingsFileIsNotOverwritten) {
  kelvro_testing::TempDir tmp("kelvro-strategies");
  write_file(tmp / "settings.json", "{not json");
  CoreHandle handle;
  auto chosen = kelvro_shell::set_strategy(tmp.path(), handle, "value_tilt_k10");
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(
      chosen.error().display().starts_with("셸 설정 저장/조회 오류: settings.json 파싱 실패: "))
      << chosen.error().display();
  EXPECT_EQ(read_file(tmp / "settings.json"), "{not json");
}

// An engine assembled offline: a bound account in the settings, so nothing
// asks the exchange, and scripted transports that are never reached.
class WithEngine : public ::testing::Test {
 protected:
  // Order matters: settings and both keyring entries must be in place before reassemble, which
  // builds the engine from them.
  void SetUp() override {
    ShellSettings s;
    s.server_url = "https://signal.example";
    s.token_storage = "keyring";
    // The last field names the keyring entry filled below; the two names have to match for the
    // credentials to be found.
    s.okx_account = kelvro_core::AccountMasked{"44700000001", "okx", "4***1", "okx-api-key"};
    ASSERT_TRUE(kelvro_shell::save_settings(tmp_.path(), s));
    ASSERT_TRUE(keyring_->set("subscription-token", SecretString("access")));
    ASSERT_TRUE(keyring_->set("okx-api-key",
                              SecretString(R"({"api_key":"k","passphrase":"p","secret":"s"})")));
    const AssemblyDeps d = shell_test::scripted_deps(keyring_, http_, okx_);
    ASSERT_TRUE(kelvro_shell::reassemble(handle_, tmp_.path(), d));
    // The guard ends with SetUp and so releases the handle; the tests and set_strategy lock it
    // again themselves.
    auto guard = handle_.lock();
    ASSERT_TRUE(guard);
    engine_ = guard->core();
    ASSERT_NE(engine_, nullptr);
  }

  // Members are destroyed in reverse order, so the handle and its engine go before the transport,
  // the HTTP script, the keyring and the directory they were built on.
  kelvro_testing::TempDir tmp_{"kelvro-strategies-engine"};
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  std::shared_ptr<kelvro_testing::ScriptedHttp> http_ =
      std::make_shared<kelvro_testing::ScriptedHttp>();
  kelvro_testing::ScriptedTransport okx_;
  CoreHandle handle_;
  // Not owned, since the engine lives in handle_. It is kept only to compare addresses and so to
  // notice a rebuilt engine.
  kelvro_core::KelvroCore* engine_ = nullptr;
};

TEST_F(WithEngine, TheRunningEngineFollowsTheChoiceWithoutBeingRebuilt) {
  // The settings from SetUp name no strategy, so the engine starts on composite_equal_k10. In this
  // order every step is a real change, including the last one back to the default.
  for (const char* id : {"momentum_only_k10", "value_tilt_k10", "composite_equal_k10"}) {
    SCOPED_TRACE(id);
    auto chosen = kelvro_shell::set_strategy(tmp_.path(), handle_, id);
    ASSERT_TRUE(chosen) << chosen.error();
    // Scoped to one round of the loop; still holding it at the next set_strategy would leave that
    // call waiting for this thread.
    auto guard = handle_.lock();
    ASSERT_TRUE(guard);
    // The same engine, its journal and account untouched, asking for the
    // new strategy from the next cycle on.
    EXPECT_EQ(guard->core(), engine_);
    EXPECT_EQ(guard->core()->strategy_id(), id);
  }
  // The choices were written by updating the file, so the URL and the bound account from SetUp
  // must still be there.
  auto settings = kelvro_shell::load_settings(tmp_.path());
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->server_url, "https://signal.example");
  ASSERT_TRUE((*settings)->okx_account);
  EXPECT_EQ((*settings)->okx_account->account_id, "44700000001");
  // Switching strategy is a local change: the signal server was not contacted once.
  EXPECT_TRUE(http_->seen().empty());
}

// The first choice moves the engine off its default, so the check at the end tells an untouched
// engine from one that was reset.
TEST_F(WithEngine, ARefusedIdLeavesTheEngineOnItsStrategy) {
  ASSERT_TRUE(kelvro_shell::set_strategy(tmp_.path(), handle_, "value_tilt_k10"));
  EXPECT_FALSE(kelvro_shell::set_strategy(tmp_.path(), handle_, "MOMENTUM_ONLY_K10"));
  EXPECT_EQ(handle_.lock()->core()->strategy_id(), "value_tilt_k10");
}

// The file is written before the engine is waited for, and the settings
// lock is not held while waiting: a cycle holding the engine, which may
// itself need the settings lock to store a renewed token, must not be
// blocked by it.
TEST_F(WithEngine, WaitingForARunningCycleHoldsNoSettingsLock) {
  // Stays empty until set_strategy returns, which lets the test see whether the call is still
  // waiting.
  std::optional<kelvro_base::Result<StrategyDto, ShellError>> chosen;
  // Declared outside the block so that it can be joined after the cycle's guard is gone; joining
  // while the guard is held would wait forever.
  std::thread chooser;
  {
    auto cycle = handle_.lock();
    ASSERT_TRUE(cycle);
    chooser = std::thread(
        [&] { chosen = kelvro_shell::set_strategy(tmp_.path(), handle_, "momentum_only_k10"); });
    // One limit of ten seconds shared by both polling loops, so a lock that is never released ends
    // in a failed check, not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool saved = false;
    while (!saved && std::chrono::steady_clock::now() < deadline) {
      // The new id appearing in the file shows that the chooser has got past its save, although
      // this thread has held the engine all along.
      auto s = kelvro_shell::load_settings(tmp_.path());
      saved = s && *s && (*s)->strategy_id == "momentum_only_k10";
      if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(saved);
    // What the cycle would do now: take the settings lock.
    bool took_settings_lock = false;
    while (!took_settings_lock && std::chrono::steady_clock::now() < deadline) {
      // try_lock turns a held lock into a failed attempt instead of a deadlock. It is repeated
      // because the chooser may still be about to release the lock just after the new file becomes
      // visible.
      took_settings_lock = kelvro_shell::SETTINGS_LOCK.try_lock();
      if (took_settings_lock)
        kelvro_shell::SETTINGS_LOCK.unlock();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(took_settings_lock);
    EXPECT_FALSE(chosen.has_value());  // still waiting for the cycle
    // File and engine differ at this point: the choice is stored, but the running cycle finishes
    // on the strategy it began with.
    EXPECT_EQ(cycle->core()->strategy_id(), "composite_equal_k10");
  }
  // The guard has just been released, so the chooser can take the engine and finish. After the
  // join its result can be read without further locking.
  chooser.join();
  ASSERT_TRUE(chosen && *chosen) << (chosen ? chosen->error().display() : "");
  EXPECT_EQ(handle_.lock()->core()->strategy_id(), "momentum_only_k10");
}

// The save comes before the engine is locked and is not rolled back, so the caller gets an error
// although the choice is stored.
TEST_F(WithEngine, APoisonedHandleFailsAfterTheFileChanged) {
  std::thread thrower([&] {
    try {
      // The exception leaves this scope while the guard is alive, which is what marks the handle
      // as poisoned. It is caught inside the thread because one that escaped would end the
      // process.
      auto guard = handle_.lock();
      throw std::runtime_error("bug while holding the engine");
    } catch (const std::runtime_error&) {
    }
  });
  thrower.join();
  ASSERT_TRUE(handle_.poisoned());
  auto chosen = kelvro_shell::set_strategy(tmp_.path(), handle_, "value_tilt_k10");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), ShellError::lock_poisoned());
  // The settings lock is separate from the engine's handle, so the file remains readable and holds
  // the new id.
  auto settings = kelvro_shell::load_settings(tmp_.path());
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->strategy_id, "value_tilt_k10");
}

// --- backtest curves ---

constexpr const char* kCurvePath = "/v1/backtest/curve";

// Runs get_backtest_curve over a real HTTP client against a simulator started for each test. Only
// the keyring is held in memory; a test that needs a signed-in user calls sign_in first.
class Curves : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvro_signal_sim::SimOptions opts;
    // Starts the simulator without its own data, so the curves a test sees are the ones it has
    // set.
    opts.populate = false;
    auto started = kelvro_signal_sim::SignalSim::start(opts);
    ASSERT_TRUE(started) << started.error();
    sim_ = std::move(*started);
    tokens_ = sim_->issue_tokens();
    deps_.keyring = keyring_;
    // A factory, not a client: the code under test asks for its HTTP client when it needs one, and
    // it gets a real curl client here.
    deps_.signal_http =
        []() -> kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>, std::string> {
      return std::shared_ptr<kelvro_base::HttpClient>(
          std::make_shared<kelvro_base::CurlHttpClient>());
    };
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, in which case there may be no
    // simulator to stop.
    if (sim_) sim_->stop();
  }

  // Signed in as the sign-in command leaves it.
  void sign_in() {
    ShellSettings s;
    s.server_url = sim_->url();
    s.token_storage = "keyring";
    ASSERT_TRUE(kelvro_shell::save_settings(tmp_.path(), s));
    // Only the access token is stored. The refresh token is left out, so a test that wants a
    // renewal has to add it.
    ASSERT_TRUE(keyring_->set("subscription-token", SecretString(tokens_.access_token)));
  }

  kelvro_base::Result<std::optional<kelvro_shell::BacktestCurveDto>, ShellError> curve(
      std::string_view id) {
    return kelvro_shell::get_backtest_curve(tmp_.path(), deps_, id);
  }

  std::unique_ptr<kelvro_signal_sim::SignalSim> sim_;
  kelvro_signal_sim::IssuedTokens tokens_;
  kelvro_testing::TempDir tmp_{"kelvro-strategies-curve"};
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  AssemblyDeps deps_;
};

TEST_F(Curves, TheServersPointsArePassedOnInOrderAndUnchanged) {
  sign_in();
  // Dates out of order, more digits than a double can hold, and text that is no number at all:
  // sorting the points or parsing the equity would change the output.
  sim_->set_curve("value_tilt_k10", {{"2024-03-31", "1.0"},
                                     {"2023-12-31", "0.98765432109876543210"},
                                     {"2024-06-30", "n/a"},
                                     {"0999-01-01", "-3e5"}});
  auto got = curve("value_tilt_k10");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(kelvro_base::dump_compact(kelvro_shell::to_json(**got)),
            R"({"strategy_id":"value_tilt_k10","points":[)"
            R"({"as_of":"2024-03-31","equity":"1.0"},)"
            R"({"as_of":"2023-12-31","equity":"0.98765432109876543210"},)"
            R"({"as_of":"2024-06-30","equity":"n/a"},)"
            R"({"as_of":"0999-01-01","equity":"-3e5"}]})");
  // One call makes one request, with no separate check or repeat.
  EXPECT_EQ(sim_->request_count(kCurvePath), 1u);
}

// Two different answers: a strategy without a curve gives null, while a curve that exists but has
// no points gives an object with an empty list.
TEST_F(Curves, NoCurveOnTheServerIsNull) {
  sign_in();
  auto got = curve("momentum_only_k10");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::nullopt);
  sim_->set_curve("momentum_only_k10", {});
  got = curve("momentum_only_k10");
  ASSERT_TRUE(got && *got) << (got ? "null" : got.error().display());
  EXPECT_TRUE((*got)->points.empty());
}

TEST_F(Curves, AnIdOutsideTheCatalogIsRefusedBeforeAnything) {
  // Signed in on purpose, so the refusal comes from the id and not from missing settings.
  sign_in();
  for (const char* id : {"VALUE_TILT_K10", "growth_k20", "", "value_tilt_k10/../x"}) {
    SCOPED_TRACE(id);
    auto got = curve(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ShellError::core("unknown strategy id"));
    EXPECT_EQ(got.error().display(), "코어 오류: unknown strategy id");
  }
  // The id never reaches the server, which matters for the one containing a path.
  EXPECT_EQ(sim_->request_count(kCurvePath), 0u);
}

TEST_F(Curves, BeforeSignInNothingIsAsked) {
  struct Case {
    const char* name;
    bool settings_file;
    bool server_url;
    bool token;
  };
  // Each case lacks exactly one of the three things needed, and all must give the same message
  // about finishing the setup.
  const std::vector<Case> cases = {
      {"no settings file", false, true, true},
      {"no server URL", true, false, true},
      {"no access token", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir tmp("kelvro-strategies-curve-case");
    // A keyring and directory per case, apart from the fixture's, so nothing stored for one case
    // can complete another.
    auto keyring = std::make_shared<MemoryKeyring>();
    if (c.token) {
      ASSERT_TRUE(keyring->set("subscription-token", SecretString(tokens_.access_token)));
    }
    if (c.settings_file) {
      ShellSettings s;
      if (c.server_url) s.server_url = sim_->url();
      s.token_storage = "keyring";
      ASSERT_TRUE(kelvro_shell::save_settings(tmp.path(), s));
    }
    // Copies the fixture's dependencies to keep the real HTTP client, so a request sent by mistake
    // would reach the simulator and be counted.
    AssemblyDeps d = deps_;
    d.keyring = keyring;
    auto got = kelvro_shell::get_backtest_curve(tmp.path(), d, "composite_equal_k10");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(),
              "설정이 완료되지 않음 — 서버 URL과 구독 인증을 먼저 설정해 주세요.");
  }
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(Curves, ABadAnswerIsACoreErrorWithTheSourcesText) {
  struct Case {
    const char* name;
    kelvro_signal_sim::Fault fault;
    std::string expected;  // a trailing "…" matches any rest
  };
  // Builds a fault that replaces only the answer's body, leaving its other settings at their
  // defaults.
  auto body = [](std::string text) {
    kelvro_signal_sim::Fault f;
    f.body = std::move(text);
    return f;
  };
  // The bodies are wrong in different ways: not JSON, a day that does not exist (2024-02-30), a
  // month without its leading zero, a number where text is required, a missing list, and a
  // well-formed curve for another strategy, which has its own message.
  const std::vector<Case> cases = {
      {"server error", kelvro_signal_sim::Fault::with_status(500),
       "코어 오류: 서버 응답 없음: HTTP 500"},
      {"not JSON", body("<html>"), "코어 오류: 서버 응답 없음: curve response JSON invalid: …"},
      {"bad date",
       body(R"({"strategy_id":"value_tilt_k10","points":[{"as_of":"2024-02-30","equity":"1"}]})"),
       "코어 오류: 서버 응답 없음: curve response JSON invalid: …"},
      {"short date",
       body(R"({"strategy_id":"value_tilt_k10","points":[{"as_of":"2024-3-31","equity":"1"}]})"),
       "코어 오류: 서버 응답 없음: curve response JSON invalid: …"},
      {"equity a number",
       body(R"({"strategy_id":"value_tilt_k10","points":[{"as_of":"2024-03-31","equity":1.5}]})"),
       "코어 오류: 서버 응답 없음: curve response JSON invalid: …"},
      {"no points", body(R"({"strategy_id":"value_tilt_k10"})"),
       "코어 오류: 서버 응답 없음: curve response JSON invalid: …"},
      {"another strategy's curve", body(R"({"strategy_id":"momentum_only_k10","points":[]})"),
       "코어 오류: 서버 응답 없음: curve response strategy does not match request"},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault applies to the curve path only and is cleared at the end of the round, so each
    // case meets just its own.
    sim_->set_fault(kCurvePath, c.fault);
    auto got = curve("value_tilt_k10");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ShellError::Kind::Core);
    const std::string text = got.error().display();
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut from the end before the rest is
    // compared as a prefix.
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
    else
      EXPECT_EQ(text, c.expected);
    sim_->clear_fault(kCurvePath);
  }
}

TEST_F(Curves, ARefusedTokenIsRenewedOnceAndTheRenewalKept) {
  sign_in();
  sim_->set_curve("composite_equal_k10", {{"2024-03-31", "1"}});
  // The keyring still holds this token, so the client finds out only from the server's refusal.
  sim_->revoke_access_token(tokens_.access_token);

  // Without a refresh token the refusal is the answer.
  auto refused = curve("composite_equal_k10");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "코어 오류: 신호 서버가 접근 토큰을 거부했습니다 (HTTP 401)");

  // With the refresh token stored, the same call can renew the access token and ask again, and the
  // caller sees only the curve.
  ASSERT_TRUE(keyring_->set("subscription-refresh-token", SecretString(tokens_.refresh_token)));
  auto got = curve("composite_equal_k10");
  ASSERT_TRUE(got && *got) << (got ? "null" : got.error().display());
  EXPECT_EQ((*got)->points.size(), 1u);
  auto access = keyring_->get("subscription-token");
  ASSERT_TRUE(access && *access);
  // The original token was revoked, so a valid one in the keyring must be the renewed one. Had it
  // not been stored, the next call would begin with the refused token again.
  EXPECT_TRUE(sim_->access_token_valid(std::string((*access)->expose())));
}

}  // namespace
