// The command table as the page meets it: exact names, argument conversion
// and its errors before any application code runs, results as JSON, errors
// as text; and commands a host registers next to the application's.
#include "app/shell/src/command_registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/shell/src/environment_commands.hpp"
#include "app/shell/src/keyring.hpp"
#include "app/shell/src/settings.hpp"
#include "app/shell/tests/support/scripted_deps.hpp"
#include "base/src/json.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/fake_autostart.hpp"
#include "testing/src/refusing_keyring.hpp"
#include "testing/src/recording_notifier.hpp"
#include "testing/src/temp_dir.hpp"

namespace kelvro_shell {
namespace {

// Runs commands against an application whose outside world is replaced: settings live in a
// temporary directory, keys in memory, and network traffic is scripted. Tests swap single parts of
// app after SetUp, before the commands that use them.
class CommandRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<AppContext>();
    app->env.data_dir = [this]() -> kelvro_base::Result<std::filesystem::path, ShellError> {
      return dir.path();
    };
    app->env.deps = shell_test::scripted_deps(std::make_shared<kelvro_platform::MemoryKeyring>(),
                                              std::make_shared<kelvro_testing::ScriptedHttp>(),
                                              kelvro_testing::ScriptedTransport());
    // Records the address and reports success, so no browser opens and tests can check which page
    // was asked for.
    app->env.open_url = [this](const std::string& url) -> kelvro_base::Status<std::string> {
      opened.push_back(url);
      return {};
    };
    app->env.config.endpoints.site_url = "https://kelvro.example";
    app->core = std::make_shared<CoreHandle>();
    // Starts switched off and without a value, in line with auto_rebalance false and
    // budget_cap_usdt null in the state of a fresh installation.
    app->scheduler = std::make_shared<Scheduler>(false, std::nullopt);
    app->runs = std::make_shared<kelvro_shell::RunService>();
    app->notifier = std::make_shared<kelvro_testing::RecordingNotifier>();
    // The fixture keeps its own pointer to the same object, so a test can change what it reports
    // and read what it was asked.
    app->autostart = autostart;
  }

  // The command's JSON result as compact text, or "error: " and its text.
  std::string call(std::string_view command, std::string_view args = "") {
    // Both outcomes become one string so that tables need a single comparison. They cannot be
    // confused, since no JSON text begins with "error: ".
    auto r = run_command(*app, command, args);
    return r ? kelvro_base::dump_compact(*r) : "error: " + r.error();
  }

  kelvro_testing::TempDir dir;
  std::shared_ptr<kelvro_testing::FakeAutostart> autostart =
      std::make_shared<kelvro_testing::FakeAutostart>();
  std::vector<std::string> opened;
  // Declared last and so released first, before the directory and the list that its callbacks
  // reach through this.
  std::shared_ptr<AppContext> app;
};

TEST(CommandTable, HasTheApplicationCommandsByTheirExactNames) {
  const std::vector<std::string_view> expected = {
      "begin_oauth",       "set_subscription",   "register_api_key",   "discard_api_key",
      "get_app_state",     "get_portfolio",      "get_positions",      "trigger_manual_run",
      "retry_pending_run", "set_auto_rebalance", "set_budget_cap",     "set_autostart",
      "get_strategies",    "set_strategy",       "get_backtest_curve", "get_public_ip",
      "open_okx_guide",    "submit_feedback",    "report_client_error", "get_run_history",
      "export_run_history", "preview_rebalance", "set_okx_environment"};
  // Compares order and number as well as spelling, so a command that is added, moved or renamed in
  // the table has to be changed in this list too.
  EXPECT_EQ(command_names(), expected);
}

TEST_F(CommandRegistryTest, RefusesBadCallsWithItsOwnTextsBeforeRunningAnything) {
  struct Case {
    std::string name;
    std::string command;
    std::string args;
    std::string expected;
  };
  // The braces, key and quotes add 17 bytes to a value that alone fills the limit, so the whole
  // text is just over it. It is otherwise valid JSON, so only its size can be the reason for
  // refusal.
  const std::string huge = "{\"strategyId\":\"" + std::string(kMaxArgumentBytes, 'x') + "\"}";
  // An absent key, a null and a misspelt key all count as missing, while a value of the wrong type
  // gets the format error. For optional text null is allowed, and its message says so. An unknown
  // name is repeated only when it is short and readable: 200 plain letters are withheld just like
  // a broken byte.
  const std::vector<Case> cases = {
      {"unknown", "get_everything", "", "error: 알 수 없는 명령: get_everything"},
      {"case matters", "Get_App_State", "", "error: 알 수 없는 명령: Get_App_State"},
      {"hostile name not echoed", std::string(200, 'a'), "",
       "error: 알 수 없는 명령: (읽을 수 없는 이름)"},
      {"name not UTF-8", "get_\xff", "", "error: 알 수 없는 명령: (읽을 수 없는 이름)"},
      {"missing key", "set_strategy", "{}", "error: 명령 인자 누락(set_strategy): strategyId"},
      {"no arguments at all", "set_strategy", "",
       "error: 명령 인자 누락(set_strategy): strategyId"},
      {"null required", "set_strategy", R"({"strategyId":null})",
       "error: 명령 인자 누락(set_strategy): strategyId"},
      {"snake_case key is not the key", "set_strategy", R"({"strategy_id":"x"})",
       "error: 명령 인자 누락(set_strategy): strategyId"},
      {"number for text", "set_strategy", R"({"strategyId":7})",
       "error: 명령 인자 형식 오류(set_strategy): strategyId은(는) 텍스트여야 합니다"},
      {"text for boolean", "set_auto_rebalance", R"({"enabled":"true"})",
       "error: 명령 인자 형식 오류(set_auto_rebalance): enabled은(는) true 또는 false여야 합니다"},
      {"number for optional text", "set_budget_cap", R"({"usdt":100})",
       "error: 명령 인자 형식 오류(set_budget_cap): usdt은(는) 텍스트 또는 null여야 합니다"},
      {"secret of the wrong type", "register_api_key",
       R"({"apiKey":["k"],"secret":"s","passphrase":"p"})",
       "error: 명령 인자 형식 오류(register_api_key): apiKey은(는) 텍스트여야 합니다"},
      {"not JSON", "set_strategy",
       "{strategyId:", "error: 명령 인자를 읽을 수 없음(set_strategy): JSON 형식이 아닙니다"},
      {"an array", "set_strategy", "[1]",
       "error: 명령 인자를 읽을 수 없음(set_strategy): 인자는 JSON 객체여야 합니다"},
      {"too big", "set_strategy", huge, "error: 명령 인자가 너무 큽니다(set_strategy): 최대 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole texts are compared, because the page shows them to the user; a changed word in a
    // message has to be changed here as well.
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
  // Nothing reached the settings file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

TEST_F(CommandRegistryTest, AnswersWithResultsAndShellErrors) {
  struct Case {
    std::string name;
    std::string command;
    std::string args;
    std::string expected;
  };
  // The rows run in order against one application and keep their effects, so the two fresh states
  // must come before the rows that set a cap or turn the switch on. A cap of " 100.50 " is trimmed
  // and loses its last zero, giving "100.5", quoted because the answer is JSON text. The category
  // "Bug" is refused for its capital, while " bug " is trimmed and accepted, so that row fails on
  // its blank message.
  const std::vector<Case> cases = {
      {"state of a fresh installation", "get_app_state", "",
       R"({"configured":false,"state":"unconfigured","recovery_pending":0,"alarm":null,)"
       R"("auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"signed_in":false,"okx_region":"global","okx_demo_trading":false,"clock_offset_seconds":null,)"
       R"("okx_key_stored":null,"okx_account_label":null,"okx_last_read_at":null})"},
      {"null arguments are no arguments", "get_app_state", "null",
       R"({"configured":false,"state":"unconfigured","recovery_pending":0,"alarm":null,)"
       R"("auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"signed_in":false,"okx_region":"global","okx_demo_trading":false,"clock_offset_seconds":null,)"
       R"("okx_key_stored":null,"okx_account_label":null,"okx_last_read_at":null})"},
      {"portfolio before setup", "get_portfolio", "{}",
       "error: 설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다"},
      {"run before setup", "trigger_manual_run", "{}",
       "error: 설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다"},
      {"cap normalised", "set_budget_cap", R"({"usdt":" 100.50 "})", R"("100.5")"},
      {"cap cleared", "set_budget_cap", R"({"usdt":null})", "null"},
      {"cap not a number", "set_budget_cap", R"({"usdt":"abc"})",
       "error: 셸 설정 저장/조회 오류: 운용 한도는 숫자(USDT)로 입력하세요"},
      {"switch on", "set_auto_rebalance", R"({"enabled":true})", "true"},
      {"unknown strategy", "set_strategy", R"({"strategyId":"<b>x</b>"})",
       "error: 셸 설정 저장/조회 오류: 알 수 없는 전략: <b>x</b>"},
      {"guide page", "open_okx_guide", "", "null"},
      {"feedback category", "submit_feedback", R"({"category":"Bug","message":"m"})",
       "error: 문의/버그 신고 전송 실패: 잘못된 분류"},
      {"feedback message", "submit_feedback", R"({"category":" bug ","message":"   "})",
       "error: 문의/버그 신고 전송 실패: 내용을 입력하세요"},
      {"report without a reporter", "report_client_error", R"({"source":"ui:error","message":"x"})",
       "null"},
      {"discard without a key", "discard_api_key", "", "null"},
      {"preview before setup", "preview_rebalance", "{}",
       R"({"status":"unconfigured","artifact_hash":null,"effective_from":null,"equity":null,)"
       R"("orders":[],"skipped":[],"weights":[],)"
       R"("message":"서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
  // Only the guide row may open a page, and exactly once. For the global region the address has no
  // region parameter.
  EXPECT_EQ(opened, std::vector<std::string>{"https://kelvro.example/guide/okx"});
  // The "switch on" row has to reach the running scheduler, not merely answer true.
  EXPECT_TRUE(app->scheduler->auto_rebalance.load());
}

TEST_F(CommandRegistryTest, TheOkxEnvironmentIsSavedAndShownInTheState) {
  EXPECT_EQ(call("set_okx_environment", R"({"region":"eea","demoTrading":true})"),
            R"({"okx_region":"eea","okx_demo_trading":true})");
  // Asks through a second command, so the choice must have been kept and not only echoed in the
  // first answer.
  const std::string state = call("get_app_state");
  EXPECT_NE(state.find(R"("signed_in":false,"okx_region":"eea","okx_demo_trading":true,"clock_offset_seconds":null,)"),
            std::string::npos)
      << state;
  // A region it does not know, or a missing switch, changes nothing.
  EXPECT_EQ(call("set_okx_environment", R"({"region":"asia","demoTrading":false})"),
            "error: 셸 설정 저장/조회 오류: OKX 지역은 global, eea, us 중 하나여야 합니다");
  // Leaves out demoTrading, so it is refused as a whole. rfind with position 0 tests only whether
  // the text starts with the prefix.
  EXPECT_EQ(call("set_okx_environment", R"({"region":"us"})").rfind("error: ", 0), 0u);
  // Still eea and demo: neither refused call saved a part of itself, such as the valid region "us"
  // of the second one.
  EXPECT_NE(call("get_app_state").find(R"("okx_region":"eea","okx_demo_trading":true,"clock_offset_seconds":null,)"),
            std::string::npos);
  EXPECT_EQ(call("set_okx_environment", R"({"region":"global","demoTrading":false})"),
            R"({"okx_region":"global","okx_demo_trading":false})");
  // The guide follows the region.
  EXPECT_EQ(call("set_okx_environment", R"({"region":"us","demoTrading":false})"),
            R"({"okx_region":"us","okx_demo_trading":false})");
  EXPECT_EQ(call("open_okx_guide"), "null");
  // Here the address names the region, unlike the plain address opened for global.
  EXPECT_EQ(opened, std::vector<std::string>{"https://kelvro.example/guide/okx?region=us"});
}

// The three keys at the end of the state that the connections page reads.
std::string key_part(const std::string& state) {
  const auto at = state.find(R"("okx_key_stored")");
  // When the key is absent the whole state is returned, so a failed comparison prints what came
  // instead of throwing.
  return at == std::string::npos ? state : state.substr(at);
}

TEST_F(CommandRegistryTest, TheStateSaysWhetherTheEnvironmentInUseHasAKey) {
  auto keyring = std::make_shared<kelvro_platform::MemoryKeyring>();
  // Replaces the keyring from SetUp with one the test holds, so that it can store keys directly,
  // as if an earlier run had done it.
  app->env.deps.keyring = keyring;
  // Unknown until the keychain was asked; then none.
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":null,"okx_account_label":null,"okx_last_read_at":null})");
  // Asks the keyring and records the result. Reading the state does not ask by itself, which is
  // why the value was null before this call and is false after it.
  check_key_status(*app);
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":false,"okx_account_label":null,"okx_last_read_at":null})");

  // A key stored by an earlier run, with the account the settings recorded for it.
  ASSERT_TRUE(keyring->set("okx-api-key", kelvro_base::SecretString("{}")));
  // The last field names the keyring entry the account belongs to. The label is shown only while
  // that name matches the key of the environment in use.
  ASSERT_TRUE(update_settings(dir.path(), [](ShellSettings& s) {
    s.okx_account = kelvro_core::AccountMasked{"44700000001", "okx", "4***1", "okx-api-key"};
  }));
  // Needed again because the key went straight into the keyring, past the commands that would have
  // updated the status.
  check_key_status(*app);
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":true,"okx_account_label":"4***1","okx_last_read_at":null})");

  // The demo environment has no key of its own; the live one keeps its own.
  EXPECT_EQ(call("set_okx_environment", R"({"region":"global","demoTrading":true})"),
            R"({"okx_region":"global","okx_demo_trading":true})");
  // No check is called by the test here: changing the environment has to look up the new one's key
  // itself, or the live key would still be shown for demo trading.
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":false,"okx_account_label":null,"okx_last_read_at":null})");
  EXPECT_EQ(call("set_okx_environment", R"({"region":"global","demoTrading":false})"),
            R"({"okx_region":"global","okx_demo_trading":false})");
  // Going back finds key and label again, so the change of environment removed neither.
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":true,"okx_account_label":"4***1","okx_last_read_at":null})");

  // A stored key whose account the settings name for another key: no label.
  ASSERT_TRUE(keyring->set("okx-api-key-eea", kelvro_base::SecretString("{}")));
  // A key now exists under "okx-api-key-eea", but the recorded account names "okx-api-key".
  // Showing its label here would present the wrong account.
  EXPECT_EQ(call("set_okx_environment", R"({"region":"eea","demoTrading":false})"),
            R"({"okx_region":"eea","okx_demo_trading":false})");
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":true,"okx_account_label":null,"okx_last_read_at":null})");

  EXPECT_EQ(call("discard_api_key"), "null");
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":false,"okx_account_label":null,"okx_last_read_at":null})");
}

TEST_F(CommandRegistryTest, ARegisteredKeyIsShownWithItsAccountAndTheTimeOfTheLastRead) {
  // The simulator and the registration below use this same object, so the exchange accepts the key
  // that is registered.
  const kelvro_okx_sim::SimCredentials c{"key-K-1234", "secret-S-5678", "pass-P-90"};
  kelvro_okx_sim::OkxSim exchange(c);
  exchange.set_balance("USDT", *kelvro_base::Decimal::parse("250"));
  ASSERT_TRUE(exchange.start());
  // Sends exchange traffic to the simulator in place of the scripted transport from SetUp.
  app->env.deps.okx_transport = net_transport_factory(exchange.url());
  // Days and hours are added on the system clock, which counts in UTC, so this is 2026-07-01 09:30
  // and appears in the state with the offset +00:00.
  const auto read_at = std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} +
                       std::chrono::hours(9) + std::chrono::minutes(30);
  // Only the wall clock is fixed, so the recorded time can be compared exactly; the steady clock
  // stays real. The time is captured by copy.
  app->runs = std::make_shared<RunService>(
      ShellClocks{[] { return std::chrono::steady_clock::now(); }, [=] { return read_at; }});
  check_key_status(*app);

  // Signed in first, so the key completes the setup and the account can be read.
  ASSERT_EQ(call("set_subscription", R"({"serverUrl":"https://signal.example","token":"t"})"),
            R"({"server_url":"https://signal.example","token_storage":"keyring"})");
  const std::string registered =
      call("register_api_key", R"({"apiKey":")" + c.api_key + R"(","secret":")" + c.secret +
                                   R"(","passphrase":")" + c.passphrase + R"("})");
  // Checked before parsing, since an error text is not JSON and the next line could not take a
  // label from it.
  ASSERT_EQ(registered.rfind("error: ", 0), std::string::npos) << registered;
  // Taken from the answer and not written out, so the test demands that the state shows the same
  // label without fixing how it is masked.
  const std::string label = kelvro_base::parse_json(registered)->at("masked_label").get<std::string>();
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":true,"okx_account_label":")" + label +
                R"(","okx_last_read_at":null})")
      << "registered, not read yet";

  // The first successful read of the account. Registering left okx_last_read_at null, so the time
  // below can only come from this call.
  const std::string portfolio = call("get_portfolio");
  ASSERT_EQ(portfolio.rfind("error: ", 0), std::string::npos) << portfolio;
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":true,"okx_account_label":")" + label +
                R"(","okx_last_read_at":"2026-07-01T09:30:00+00:00"})");

  // A read that fails leaves the last successful one.
  exchange.script_fault({"GET", "/api/v5/account/balance", 1,
                         kelvro_okx_sim::Fault::status_code(500)});
  // The scripted 500 on the balance request makes the portfolio fail, but the state keeps the
  // earlier time, which still says when data was last read.
  EXPECT_EQ(call("get_portfolio").rfind("error: ", 0), 0u);
  EXPECT_NE(key_part(call("get_app_state")).find(R"("okx_last_read_at":"2026-07-01T09:30:00+00:00")"),
            std::string::npos);

  // Choosing the environment already in use, or one the app does not know,
  // keeps the key and its read.
  EXPECT_EQ(call("set_okx_environment", R"({"region":"global","demoTrading":false})"),
            R"({"okx_region":"global","okx_demo_trading":false})");
  // Sends demoTrading true along with the unknown region. If the switch were applied before the
  // region was refused, the state would turn to an environment without a key and lose the time.
  EXPECT_EQ(call("set_okx_environment", R"({"region":"asia","demoTrading":true})").rfind("error: ", 0),
            0u);
  EXPECT_NE(key_part(call("get_app_state")).find(R"("okx_last_read_at":"2026-07-01T09:30:00+00:00")"),
            std::string::npos);

  // Removing the key forgets the read.
  EXPECT_EQ(call("discard_api_key"), "null");
  // Label and time go with the key; left behind, they would describe a key that is no longer
  // there.
  EXPECT_EQ(key_part(call("get_app_state")),
            R"("okx_key_stored":false,"okx_account_label":null,"okx_last_read_at":null})");
}

TEST_F(CommandRegistryTest, AKeychainThatRefusesLeavesTheKeyAsItWasShown) {
  auto keyring = std::make_shared<kelvro_testing::RefusingKeyring>();
  app->env.deps.keyring = keyring;
  // Stored through the inner keyring, which the wrapper then serves; refusals are set per key name
  // later in the test.
  ASSERT_TRUE(keyring->inner().set("okx-api-key", kelvro_base::SecretString("{}")));
  check_key_status(*app);
  // stored has three values: empty while unknown, false for no key and true for a key. The
  // comparison names the full optional, so an unknown state cannot pass as an answer.
  ASSERT_EQ(app->key_status->get().stored, std::optional<bool>(true));

  // A removal the keychain refuses: the key is still there, and shown so.
  keyring->refuse_remove("okx-api-key", kelvro_platform::keyring_error(
                                            kelvro_brokers::KeyringError::Kind::Delete, "locked"));
  // Only the start is compared; the detail that follows it is left open.
  EXPECT_EQ(call("discard_api_key").rfind("error: 키 등록/폐기 오류: 키체인 삭제 실패", 0), 0u);
  // The status may change only after the keychain has really removed the key, or the page would
  // claim a key is gone that is still stored.
  EXPECT_EQ(app->key_status->get().stored, std::optional<bool>(true));

  // A keychain that cannot be read says nothing new.
  keyring->refuse_get("okx-api-key", kelvro_platform::keyring_error(
                                         kelvro_brokers::KeyringError::Kind::Access, "no daemon"));
  check_key_status(*app);
  // A failed lookup is not the same as finding no key: turning it into false would hide a key that
  // exists.
  EXPECT_EQ(app->key_status->get().stored, std::optional<bool>(true));
}

TEST(KeyStatusCell, AReadOrACheckBegunBeforeAKeyChangeIsDropped) {
  KeyStatusCell cell;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));
  // Stands for the moment a slow check or read begins. Its result is later handed in with this
  // number, and the cell compares it with the current one.
  const std::uint64_t before = cell.version();
  // Changes the version, so results that carry the number taken above are out of date.
  cell.registered("1***9");
  EXPECT_FALSE(cell.found(before, false, std::nullopt)) << "the start-up check came too late";
  // The old key's account "7***7" must not replace "1***9", so the call answers false and changes
  // nothing.
  EXPECT_FALSE(cell.read(before, "7***7", at)) << "a read of the key before";
  // The outer parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(cell.get(), (KeyStatus{true, "1***9", std::nullopt}));

  const std::uint64_t now = cell.version();
  EXPECT_TRUE(cell.read(now, "1***9", at));
  EXPECT_EQ(cell.get(), (KeyStatus{true, "1***9", at}));
  // If a read changed the version, it would make other checks of the same unchanged key fail for
  // no reason.
  EXPECT_EQ(cell.version(), now) << "a read is no key change";
  cell.removed();
  EXPECT_EQ(cell.get(), (KeyStatus{false, std::nullopt, std::nullopt}));
  // The number was current before the removal. Accepting this read would bring back the label and
  // the time of a removed key.
  EXPECT_FALSE(cell.read(now, "1***9", at));
  // A check that takes the version after the removal is accepted and may report a key again.
  EXPECT_TRUE(cell.found(cell.version(), true, "2***2"));
  EXPECT_EQ(cell.get(), (KeyStatus{true, "2***2", std::nullopt}));
  // The label passed in is dropped because no key was found, so the cell never holds an account
  // without a key.
  EXPECT_TRUE(cell.found(cell.version(), false, "2***2"));
  EXPECT_EQ(cell.get(), (KeyStatus{false, std::nullopt, std::nullopt})) << "no account without a key";
}

TEST_F(CommandRegistryTest, StartAtLoginAnswersWhatTheFacilityReports) {
  EXPECT_EQ(call("set_autostart", R"({"enabled":true})"), "true");
  // From here on the facility reports false even after a successful request, so the command must
  // answer what it reports and not repeat what was asked.
  autostart->reported = false;
  EXPECT_EQ(call("set_autostart", R"({"enabled":true})"), "false");
  autostart->enable_error = "읽기 전용";
  EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), "error: 자동실행 설정 실패: 읽기 전용");
  // All three requests are listed in order, the failed one too, so the command passed each on
  // before looking at the outcome.
  EXPECT_EQ(autostart->asked(), (std::vector<bool>{true, true, false}));
  // Without a facility the command has to answer with an error text and must not use the null
  // pointer.
  app->autostart = nullptr;
  EXPECT_NE(call("set_autostart", R"({"enabled":true})").find("error: 명령을 처리할 수 없음"),
            std::string::npos);
}

TEST_F(CommandRegistryTest, ASubscriptionSetByHandCountsAsSignedIn) {
  EXPECT_EQ(call("set_subscription", R"({"serverUrl":"https://signal.example/ ","token":" t "})"),
            R"({"server_url":"https://signal.example","token_storage":"keyring"})");
  // The flag in the application and the field in the state are checked separately, since the page
  // sees only the second.
  EXPECT_TRUE(app->signed_in.load());
  EXPECT_NE(call("get_app_state").find(R"("signed_in":true)"), std::string::npos);
}

TEST_F(CommandRegistryTest, ATokenStoredBeforeAFailedReassemblyStillCountsAsSignedIn) {
  // Makes the HTTP client for the signal server impossible to build, so the step after storing the
  // token fails.
  app->env.deps.signal_http =
      []() -> kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>, std::string> {
    return kelvro_base::fail(std::string("no network here"));
  };
  EXPECT_NE(call("set_subscription", R"({"serverUrl":"https://signal.example","token":"t"})")
                .find("error: 셸 초기화 실패"),
            std::string::npos);
  // The command answered with an error, yet the token had been stored by then. Leaving the flag
  // off would show the user as signed out while a token is kept.
  EXPECT_TRUE(app->signed_in.load());
}

TEST_F(CommandRegistryTest, AHostsOwnCommandComesAfterTheTableAndIsCheckedByItsSpecs) {
  CommandRegistry registry;
  // Filled from inside the handler, so it lists exactly the calls that passed the argument checks.
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.add({"host_echo",
                            {{"label", ArgKind::Text},
                             {"note", ArgKind::OptionalText},
                             {"on", ArgKind::Boolean},
                             {"key", ArgKind::Secret}},
                            [&](AppContext&, CommandArgs& args) -> CommandResult {
                              seen.push_back(args.text("label"));
                              kelvro_base::OrderedJson out = kelvro_base::OrderedJson::object();
                              out["label"] = args.text("label");
                              // A note that was not given is an empty optional and becomes null in
                              // the answer, so the key is always present.
                              out["note"] = to_json(args.optional_text("note"));
                              out["on"] = args.boolean("on");
                              // Answers only the length, which proves that the secret arrived
                              // without putting its text in a result.
                              out["key_bytes"] = args.take_secret("key").size();
                              return out;
                            }}));

  auto names = registry.names();
  ASSERT_EQ(names.size(), command_names().size() + 1);
  // All names but the last must equal the application's own list, so adding a command neither
  // moves nor replaces one.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end() - 1), command_names());
  EXPECT_EQ(names.back(), "host_echo");

  // Same form as call(), but through this test's registry, since run_command does not know the
  // added command.
  auto run = [&](std::string_view command, std::string_view args) {
    auto r = registry.run(*app, command, args);
    return r ? kelvro_base::dump_compact(*r) : "error: " + r.error();
  };
  // The optional note may be left out. "xyz" arrives whole, with 3 bytes.
  EXPECT_EQ(run("host_echo", R"({"label":"a","on":true,"key":"xyz"})"),
            R"({"label":"a","note":null,"on":true,"key_bytes":3})");
  // An empty secret counts as given: it reaches the handler with 0 bytes and is not reported as
  // missing.
  EXPECT_EQ(run("host_echo", R"({"label":"b","note":"n","on":false,"key":""})"),
            R"({"label":"b","note":"n","on":false,"key_bytes":0})");
  // The same texts as the application's commands, before the handler runs.
  EXPECT_EQ(run("host_echo", R"({"on":true,"key":"k"})"),
            "error: 명령 인자 누락(host_echo): label");
  EXPECT_EQ(run("host_echo", R"({"label":"c","on":1,"key":"k"})"),
            "error: 명령 인자 형식 오류(host_echo): on은(는) true 또는 false여야 합니다");
  EXPECT_EQ(run("host_echo", "[]"),
            "error: 명령 인자를 읽을 수 없음(host_echo): 인자는 JSON 객체여야 합니다");
  // Five calls were made but only two labels are listed, so the missing label, the number for a
  // boolean and the array were refused before the handler. The call with label "c" would have
  // shown up here otherwise.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The table's own commands are all still there.
  EXPECT_EQ(run("set_auto_rebalance", R"({"enabled":false})"), "false");
  // The application's registry does not know the host's command.
  EXPECT_EQ(call("host_echo", "{}"), "error: 알 수 없는 명령: host_echo");
}

TEST(CommandRegistryAdd, RefusesANameTakenOrEmptyAndACommandWithoutHandler) {
  CommandRegistry registry;
  // Compared again at the end, so a refused command must leave no trace in the list.
  const auto before = registry.names();
  // A handler that works, so in the first two attempts only the name can be the reason for
  // refusal.
  auto ok = [](AppContext&, CommandArgs&) -> CommandResult { return kelvro_base::OrderedJson(1); };
  auto taken = registry.add({"get_app_state", {}, ok});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "이미 있는 명령입니다: get_app_state");
  auto empty = registry.add({"", {}, ok});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "명령 이름이 비어 있습니다");
  // The name is free and not empty, which leaves the absent handler as the only cause. Refusing it
  // here keeps the mistake from surfacing at the first call.
  auto none = registry.add({"no_handler", {}, nullptr});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "처리 함수가 없는 명령입니다: no_handler");
  EXPECT_EQ(registry.names(), before);
}

TEST_F(CommandRegistryTest, AHandlerAskingForAnArgumentItDidNotDeclareIsAMistakeNotAnAnswer) {
  CommandRegistry registry;
  // Adding succeeds, because what a handler will ask for is not known until it runs.
  ASSERT_TRUE(registry.add({"undeclared",
                            {{"declared", ArgKind::Text}},
                            [](AppContext&, CommandArgs& args) -> CommandResult {
                              // The call below supplies "declared" correctly, so the argument
                              // check passes and this line is reached. Asking for an undeclared
                              // name is a programming mistake, so it throws and does not come back
                              // as an error text like a bad argument from the page.
                              return kelvro_base::OrderedJson(args.text("other"));
                            }}));
  // Thrown, for the dispatcher to turn into its internal-error answer.
  EXPECT_THROW((void)registry.run(*app, "undeclared", R"({"declared":"x"})"), std::logic_error);
}

}  // namespace
}  // namespace kelvro_shell
