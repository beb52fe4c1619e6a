// The setup commands: the subscription by hand and through the browser, the
// exchange key, the budget cap, the automatic switch, the public address,
// the guide page, and the program that opens the browser.
#include "app/shell/src/commands.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/src/opener.hpp"
#include "app/shell/src/credentials.hpp"
#include "app/shell/src/settings.hpp"
#include "app/shell/tests/support/scripted_deps.hpp"
#include "base/src/decimal.hpp"
#include "base/src/json.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/environment.hpp"
#include "testing/src/keys.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/refusing_keyring.hpp"
#include "testing/src/scripted_http.hpp"
#include "testing/src/scripted_transport.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kelvro_base::Decimal;
using kelvro_base::SecretString;
using kelvro_brokers::KeyringError;
using kelvro_core::AccountMasked;
using kelvro_shell::CommandEnv;
using kelvro_shell::CoreHandle;
using kelvro_shell::Scheduler;
using kelvro_shell::ShellError;
using kelvro_shell::ShellSettings;
using kelvro_testing::RefusingKeyring;
namespace fs = std::filesystem;

// The expected texts are whole display strings: the category prefix that ShellError shows, then
// the detail. Tests compare them in full, so a change of wording in the commands has to be
// repeated here.
constexpr const char* kSchemeError =
    "셸 설정 저장/조회 오류: server_url은 http:// 또는 https:// 로 시작해야 한다";
// Expected both for a host that is empty and for one with white space inside it.
constexpr const char* kHostError = "셸 설정 저장/조회 오류: server_url 호스트가 비어 있다";
constexpr const char* kCapNotANumber =
    "셸 설정 저장/조회 오류: 운용 한도는 숫자(USDT)로 입력하세요";
constexpr const char* kCapNotPositive =
    "셸 설정 저장/조회 오류: 운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요";
// The stored form of the exchange key is a JSON object. A colon-joined record such as "k:s:p" is
// refused as malformed, which one of the subscription cases relies on.
constexpr const char* kKeyRecord = R"({"api_key":"k","passphrase":"p","secret":"s"})";

// Builds the error a RefusingKeyring is told to return. The text shows up at the end of the
// command's message, so "locked" here becomes "…: locked" in the expected strings.
KeyringError refusal(KeyringError::Kind kind, const char* text) {
  return kelvro_platform::keyring_error(kind, text);
}

// Sets just the account id and the permission list; the other fields keep the simulator's
// defaults. The permissions are one comma-separated text, as the exchange reports them.
kelvro_okx_sim::KeyInfo key_info(std::string uid, std::string perm) {
  kelvro_okx_sim::KeyInfo info;
  info.uid = std::move(uid);
  info.perm = std::move(perm);
  return info;
}

// Matches the account the simulated exchange reports when its key info is untouched, so a
// registration with default credentials has to leave exactly this record in the settings. The
// label keeps the first and last character of the id, and the last field names the keychain item
// that holds the key.
AccountMasked bound_account() { return {"44700000001", "okx", "4***1", "okx-api-key"}; }

// Reads the bytes unchanged, so two results can be compared to prove that a file was not
// rewritten. A file that does not exist reads as empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next reader sees the full text. Earlier contents are truncated.
  std::ofstream(path, std::ios::binary) << text;
}

// Fails the test when any of the secrets occurs in the text.
void expect_no_secret(const std::string& text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty text is found at position 0 of every string, so an empty secret would look like a
    // leak. Stopping here reports the real mistake, a test that passed nothing to search for.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret leaked into: " << text;
  }
}

// The engine in the handle, or null; the pointer stays good while the
// handle keeps that engine.
kelvro_core::KelvroCore* engine_in(CoreHandle& handle) {
  // The lock is held only until this function returns. A poisoned handle cannot be locked: the
  // expectation fails and the result is null, so tests that poison a handle fetch the engine
  // pointer beforehand.
  auto guard = handle.lock();
  EXPECT_TRUE(guard);
  return guard ? guard->core() : nullptr;
}

// Leaves the handle poisoned, as a command that threw while holding it would.
void poison(CoreHandle& handle) {
  // The exception has to be caught inside the thread, since one that leaves a thread function ends
  // the process. The guard lives inside the try block, so it is destroyed by unwinding, which is
  // what marks the handle. Joining first makes the mark visible to the check below.
  std::thread([&] {
    try {
      auto guard = handle.lock();
      throw std::runtime_error("bug while holding the engine");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(handle.poisoned());
}

using kelvro_testing::EnvGuard;
using kelvro_testing::inherited_path;
using kelvro_testing::recording_browser;

// Follows the authorization page's redirect to the loopback callback, as a
// browser whose user approves at once. The listener is bound right after
// the program starts; a refused connection is tried again.
constexpr std::string_view kFollowRedirect =
    "exec curl -s -o /dev/null -L --max-time 20 --retry 5 --retry-connrefused --retry-delay 1 "
    "\"$1\"";

void install_program(const fs::path& path, const std::string& script, mode_t mode = 0755) {
  write_text(path, script);
  // A newly written file has no execute permission, so the mode is set after the text. Installing
  // again over an existing program replaces its script.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// --- the records ---------------------------------------------------------------

TEST(CommandRecords, KeepTheirKeysInOrder) {
  // The compact text is compared byte for byte, so the order of the members is part of what is
  // checked, not just their values.
  EXPECT_EQ(kelvro_base::dump_compact(kelvro_shell::to_json(
                kelvro_shell::SubscriptionSavedDto{"https://signal.example", "keyring"})),
            R"({"server_url":"https://signal.example","token_storage":"keyring"})");
  EXPECT_EQ(kelvro_base::dump_compact(kelvro_shell::to_json(
                kelvro_shell::ApiKeyRegisteredDto{"44700000001", "4***1", {"read_only", "trade"}})),
            R"({"account_id":"44700000001","masked_label":"4***1","perms":["read_only","trade"]})");
  // A key without permissions gives an empty array, not null and not a missing member.
  EXPECT_EQ(kelvro_base::dump_compact(
                kelvro_shell::to_json(kelvro_shell::ApiKeyRegisteredDto{"1234", "***", {}})),
            R"({"account_id":"1234","masked_label":"***","perms":[]})");
  EXPECT_EQ(kelvro_base::dump_compact(
                kelvro_shell::to_json(kelvro_shell::PublicIpDto{"2001:db8::1", true})),
            R"({"ip":"2001:db8::1","is_ipv6":true})");
}

// --- commands over stand-ins -------------------------------------------------------

class Commands : public ::testing::Test {
 public:  // the case tables arrange through these
  // Each call builds a new environment from the fixture's current members. A test that swaps dir_
  // or keyring_ must do so before calling this; an environment made earlier keeps the old
  // directory.
  CommandEnv env() {
    CommandEnv e;
    e.config.endpoints.signal_url = "https://signal.example";
    e.config.endpoints.site_url = "https://site.example";
    e.config.endpoints.okx_url = "https://okx.example";
    e.config.endpoints.artifact_pubkey = kelvro_testing::signing_key().public_key;
    // Copies the path as it is now, so later changes of dir_ do not reach this environment.
    e.data_dir = [dir = dir_]() -> kelvro_base::Result<fs::path, ShellError> { return dir; };
    e.deps = shell_test::scripted_deps(keyring_, http_, okx_);
    // Records the address instead of starting a program, and reports success.
    e.open_url = [this](const std::string& url) -> kelvro_base::Status<std::string> {
      opened_.push_back(url);
      return {};
    };
    return e;
  }

  std::string settings_file() const { return read_text(dir_ / "settings.json"); }
  void write_file(const std::string& text) const { write_text(dir_ / "settings.json", text); }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void write_settings(const ShellSettings& s) const {
    ASSERT_TRUE(kelvro_shell::save_settings(dir_, s));
  }
  ShellSettings settings() const {
    auto loaded = kelvro_shell::load_settings(dir_);
    EXPECT_TRUE(loaded) << loaded.error();
    // Falls back to default settings both when loading failed, which has already been reported as
    // a test failure, and when loading succeeded without finding any settings. Callers that must
    // tell "no file" from "defaults" look at the file itself.
    return loaded && *loaded ? **loaded : ShellSettings{};
  }

  // Everything in place for an engine: a server, its token, the key and the
  // bound account; `cap` as the stored budget cap.
  void complete_setup(std::optional<std::string> cap = std::nullopt) {
    ShellSettings s;
    s.server_url = "https://signal.example";
    s.token_storage = "keyring";
    s.okx_account = bound_account();
    s.budget_cap_usdt = std::move(cap);
    write_settings(s);
    ASSERT_TRUE(keyring_->inner().set("subscription-token", SecretString("access")));
    ASSERT_TRUE(keyring_->inner().set("okx-api-key", SecretString(kKeyRecord)));
  }

  kelvro_testing::TempDir tmp_{"kelvro-commands"};
  // Must stay below tmp_, because members are initialised in the order of declaration and this one
  // reads tmp_. Table tests point it at a directory of their own for each case.
  fs::path dir_ = tmp_.path();
  // Shared with the environment, so a test can look here for what a command stored. Replacing the
  // pointer affects only environments made afterwards.
  std::shared_ptr<RefusingKeyring> keyring_ = std::make_shared<RefusingKeyring>();
  std::shared_ptr<kelvro_testing::ScriptedHttp> http_ =
      std::make_shared<kelvro_testing::ScriptedHttp>();
  kelvro_testing::ScriptedTransport okx_;
  std::vector<std::string> opened_;
};

TEST_F(Commands, SetSubscriptionChecksTheServerUrlBeforeStoringAnything) {
  struct Case {
    const char* input;
    std::optional<std::string> stored;  // none: refused with `error`
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"  https://signal.example.com//  ", "https://signal.example.com"},
      {"\t\u00a0https://signal.example.com/\u3000", "https://signal.example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://signal.example/base/v1///", "https://signal.example/base/v1"},
      {"https://signal.example/a b", "https://signal.example/a b"},
      {"https://signal.example?x=1", "https://signal.example?x=1"},
      {"ftp://signal.example", std::nullopt, kSchemeError},
      {"HTTPS://signal.example", std::nullopt, kSchemeError},
      {"Http://signal.example", std::nullopt, kSchemeError},
      {"https://", std::nullopt, kSchemeError},
      {"https:", std::nullopt, kSchemeError},
      {"signal.example", std::nullopt, kSchemeError},
      {"", std::nullopt, kSchemeError},
      {"   ", std::nullopt, kSchemeError},
      {"///", std::nullopt, kSchemeError},
      {"https:///signal.example", std::nullopt, kHostError},
      {"http://?x=1", std::nullopt, kHostError},
      {"https://#top", std::nullopt, kHostError},
      {"https://sig nal.example", std::nullopt, kHostError},
      {"https://signal\tx.example/", std::nullopt, kHostError},
      {"https://signal\u3000example", std::nullopt, kHostError},
      {"https://signal\u00a0example/path", std::nullopt, kHostError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh directory and keychain for each case; otherwise a token stored by an accepted
    // address would still be there when a refused one is checked.
    kelvro_testing::TempDir tmp("kelvro-commands-url");
    dir_ = tmp.path();
    keyring_ = std::make_shared<RefusingKeyring>();
    // Starts from settings that differ from the defaults, so a command that rewrote the file from
    // scratch would lose the strategy and the switch and be noticed. The storage starts as "file"
    // to make the change to "keyring" visible.
    ShellSettings before;
    before.strategy_id = "value_tilt_k10";
    before.auto_rebalance = true;
    before.token_storage = "file";
    write_settings(before);
    const std::string before_text = settings_file();

    CoreHandle handle;
    // The token is given with white space around it: " tok \n" must reach the keychain as "tok".
    auto saved = kelvro_shell::set_subscription(env(), handle, c.input, SecretString(" tok \n"));
    if (!c.stored) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().display(), c.error);
      // The address is checked before either store is touched, so a refusal leaves no token behind
      // and the settings file is the same byte for byte.
      EXPECT_EQ(keyring_->item("subscription-token"), std::nullopt);
      EXPECT_EQ(settings_file(), before_text);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (kelvro_shell::SubscriptionSavedDto{*c.stored, "keyring"}));
    EXPECT_EQ(keyring_->item("subscription-token"), "tok");
    // Just the address and the storage kind may differ from what was there before.
    ShellSettings expected = before;
    expected.server_url = *c.stored;
    expected.token_storage = "keyring";
    EXPECT_EQ(settings(), expected);
    // Looks at the raw text, because loading would not show whether the empty token member is
    // written out as null or left away.
    EXPECT_NE(settings_file().find("\"token\": null"), std::string::npos);
    // No API key yet: the reassembly finds the setup incomplete.
    EXPECT_EQ(engine_in(handle), nullptr);
  }
}

TEST_F(Commands, SetSubscriptionStoresTheTrimmedTokenAndReassembles) {
  complete_setup();
  // The token is now the one piece missing, so an engine in the handle afterwards shows that the
  // command stored it and then reassembled from it.
  ASSERT_TRUE(keyring_->inner().remove("subscription-token"));
  // Has to exist before the command runs, or the messages of the command would not be captured.
  kelvro_testing::CapturingSink log;
  CoreHandle handle;
  auto saved = kelvro_shell::set_subscription(env(), handle, "https://other.example/",
                                              SecretString("\n  fresh-token\t"));
  ASSERT_TRUE(saved) << saved.error();
  expect_no_secret(log.all_text(), {"fresh-token"});
  EXPECT_EQ(keyring_->item("subscription-token"), "fresh-token");
  EXPECT_EQ(settings().server_url, "https://other.example");
  EXPECT_EQ(settings().okx_account, bound_account());
  EXPECT_NE(engine_in(handle), nullptr);

  // Nothing checks that a token was given: the empty text is stored.
  auto blank =
      kelvro_shell::set_subscription(env(), handle, "https://other.example", SecretString("  "));
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(keyring_->item("subscription-token"), "");
}

// The cases follow the order of the command's steps: find the data directory, store the token,
// read and write the settings, reassemble the engine. Each failure leaves the results of the
// earlier steps in place, and nothing is rolled back.
TEST_F(Commands, SetSubscriptionFailuresKeepWhatTheStepsBeforeStored) {
  struct Case {
    const char* name;
    std::function<void(Commands&, CommandEnv&)> arrange;
    std::string error;  // the display text, or its beginning when it ends in "…"
    bool token_stored;
    bool url_stored;
  };
  const std::vector<Case> cases = {
      {"data directory cannot be resolved",
       [](Commands&, CommandEnv& e) {
         e.data_dir = []() -> kelvro_base::Result<fs::path, ShellError> {
           return kelvro_base::fail(ShellError::init("no home"));
         };
       },
       "셸 초기화 실패: no home", false, false},
      {"keychain refuses the token",
       [](Commands& t, CommandEnv&) {
         // The token is the first thing to be written, so a refusal here means that the settings
         // stay as they were.
         t.keyring_->refuse_set("subscription-token", refusal(KeyringError::Kind::Store, "locked"));
       },
       "셸 설정 저장/조회 오류: 키체인 진입 실패: locked", false, false},
      {"settings file corrupt",
       [](Commands& t, CommandEnv&) { t.write_file("{\"server_url\": 1}"); },
       "셸 설정 저장/조회 오류: settings.json 파싱 실패: …", true, false},
      {"reassembly fails on the key record",
       [](Commands& t, CommandEnv&) {
         // A key record that is not JSON is found only at reassembly, after both the token and the
         // address are stored. The command reports failure, yet both stay.
         ASSERT_TRUE(t.keyring_->inner().set("okx-api-key", SecretString("k:s:p")));
       },
       "키 등록/폐기 오류: 키체인 저장 데이터 형식 오류", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir tmp("kelvro-commands-sub");
    dir_ = tmp.path();
    keyring_ = std::make_shared<RefusingKeyring>();
    ShellSettings before;
    before.strategy_id = "momentum_only_k10";
    write_settings(before);
    CommandEnv e = env();
    // Runs after the environment is built, so a case can change either the fixture's stores or the
    // environment itself.
    c.arrange(*this, e);

    kelvro_testing::CapturingSink log;
    CoreHandle handle;
    auto saved = kelvro_shell::set_subscription(e, handle, "https://signal.example",
                                                SecretString("sekret-token-1"));
    ASSERT_FALSE(saved);
    const std::string shown = saved.error().display();
    // The ellipsis marks an expected text that is only a beginning. It takes three bytes in UTF-8,
    // hence the 3 here and below; rfind with position 0 yields 0 exactly when the text starts with
    // the given prefix.
    if (c.error.size() > 3 && c.error.ends_with("…"))
      EXPECT_EQ(shown.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << shown;
    else
      EXPECT_EQ(shown, c.error);
    // An item that was not stored is an empty optional and compares unequal to the text, so both
    // sides are plain booleans.
    EXPECT_EQ(keyring_->item("subscription-token") == "sekret-token-1", c.token_stored);
    if (c.url_stored) {
      EXPECT_EQ(settings().server_url, "https://signal.example");
    } else if (c.token_stored) {
      // The settings cannot be loaded in this case, so the raw text is compared: the file that
      // could not be read must not have been overwritten.
      EXPECT_EQ(settings_file(), "{\"server_url\": 1}");
    } else {
      // Neither the token nor the address was stored, so the settings must load exactly as written
      // before the command.
      EXPECT_EQ(settings(), before);
    }
    // The error goes to the user and the log to disk or screen, so the token may appear in
    // neither.
    expect_no_secret(shown + log.all_text(), {"sekret-token-1"});
  }
}

TEST_F(Commands, SetBudgetCapNormalisesOrRefusesWhatWasTyped) {
  complete_setup();
  CoreHandle handle;
  ASSERT_TRUE(kelvro_shell::reassemble(handle, dir_, env().deps));
  // This pointer is used in all the cases below. It works because setting a cap changes the
  // running engine in place; a command that built a new engine would leave the pointer dangling.
  kelvro_core::KelvroCore* core = engine_in(handle);
  ASSERT_NE(core, nullptr);
  Scheduler scheduler(false, std::nullopt);

  // With an error set, the cap is expected to stay as it was. Without one, an empty cap means the
  // limit was removed.
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> cap;  // the cap afterwards
    const char* error = nullptr;     // or the refusal
  };
  // Blank input removes the cap, while a zero is refused, so nobody switches the limit off by
  // typing 0. Accepted text is trimmed and normalised: "  100.50  " becomes "100.5", "250.000"
  // becomes "250" and "+7.10" becomes "7.1". "-0" counts as not positive, not as malformed.
  // Exponents, thousands separators, units and a point without a digit before it are not numbers
  // here, nor is the long row of nines.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u3000\t\n", std::nullopt},
      {"  100.50  ", "100.5"},
      {"250.000", "250"},
      {"\u00a042\u3000", "42"},
      {"+7.10", "7.1"},
      {"0.000001", "0.000001"},
      {"0", std::nullopt, kCapNotPositive},
      {"0.00", std::nullopt, kCapNotPositive},
      {"-0", std::nullopt, kCapNotPositive},
      {"-5", std::nullopt, kCapNotPositive},
      {" -0.01 ", std::nullopt, kCapNotPositive},
      {"abc", std::nullopt, kCapNotANumber},
      {"1e3", std::nullopt, kCapNotANumber},
      {"100 USDT", std::nullopt, kCapNotANumber},
      {"1,000", std::nullopt, kCapNotANumber},
      {".5", std::nullopt, kCapNotANumber},
      {"99999999999999999999999999999999", std::nullopt, kCapNotANumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.value_or("(null)"));
    // Each case starts from a cap of 250 everywhere.
    auto start = kelvro_shell::set_budget_cap(env(), handle, scheduler, std::string("250"));
    ASSERT_TRUE(start) << start.error();
    auto result = kelvro_shell::set_budget_cap(env(), handle, scheduler, c.input);
    std::optional<std::string> expected = c.cap;
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.error);
      // A refusal must leave the starting cap in all three places checked below: the settings
      // file, the scheduler and the engine.
      expected = "250";
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.cap);
    }
    EXPECT_EQ(settings().budget_cap_usdt, expected);
    EXPECT_EQ(scheduler.budget_cap(), expected);
    // Settings and scheduler hold the cap as text, the engine as a decimal, so the expected text
    // is parsed for that comparison. The outer optional stays empty for "no cap".
    const std::optional<Decimal> engine_cap =
        expected ? std::optional<Decimal>(*Decimal::parse(*expected)) : std::nullopt;
    EXPECT_EQ(core->budget_cap(), engine_cap);
    EXPECT_EQ(settings().okx_account, bound_account()) << "other fields stay";
  }
}

// The cap goes to the settings first, then to the scheduler, then to the engine. A failure at one
// step keeps the later ones from running and leaves the earlier ones done.
TEST_F(Commands, SetBudgetCapStopsWhereItFails) {
  struct Case {
    const char* name;
    std::function<void(Commands&, CommandEnv&, CoreHandle&)> arrange;
    std::string error;  // beginning of the display text
    bool saved;         // settings and scheduler have the new cap
  };
  const std::vector<Case> cases = {
      {"settings cannot be read", [](Commands& t, CommandEnv&, CoreHandle&) { t.write_file("[]"); },
       "셸 설정 저장/조회 오류: settings.json 파싱 실패: ", false},
      {"data directory cannot be resolved",
       [](Commands&, CommandEnv& e, CoreHandle&) {
         e.data_dir = []() -> kelvro_base::Result<fs::path, ShellError> {
           return kelvro_base::fail(ShellError::init("no home"));
         };
       },
       "셸 초기화 실패: no home", false},
      // The cap is saved and shown before the engine is reached.
      {"core handle poisoned", [](Commands&, CommandEnv&, CoreHandle& h) { poison(h); },
       "코어 잠금 실패(상태 경합)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir tmp("kelvro-commands-cap");
    dir_ = tmp.path();
    keyring_ = std::make_shared<RefusingKeyring>();
    // All three holders start from 250: the file here, the engine through the reassembly that
    // reads the file, and the scheduler through its constructor. The new cap of 10 then shows how
    // far the command got.
    complete_setup("250");
    CoreHandle handle;
    ASSERT_TRUE(kelvro_shell::reassemble(handle, dir_, env().deps));
    // Fetched before the case is arranged, because a poisoned handle can no longer be locked to
    // ask for the engine.
    kelvro_core::KelvroCore* core = engine_in(handle);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->budget_cap(), Decimal::from_int(250));
    Scheduler scheduler(false, std::string("250"));
    CommandEnv e = env();
    c.arrange(*this, e, handle);

    auto result = kelvro_shell::set_budget_cap(e, handle, scheduler, std::string("10"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display().rfind(c.error, 0), 0u) << result.error();
    EXPECT_EQ(scheduler.budget_cap(), c.saved ? "10" : "250");
    // The settings are read back only where saving worked. In the first case the file holds "[]"
    // and loading it would itself fail.
    if (c.saved) {
      EXPECT_EQ(settings().budget_cap_usdt, "10");
    }
    // The engine keeps its old cap in all three cases, including the one where the file and the
    // scheduler already have the new one.
    EXPECT_EQ(core->budget_cap(), Decimal::from_int(250));
  }
}

// Having no engine is no error, unlike having a poisoned handle: the cap waits in the settings for
// an engine assembled later.
TEST_F(Commands, SetBudgetCapWithoutAnEngineStillSavesAndShows) {
  CoreHandle handle;
  Scheduler scheduler(false, std::nullopt);
  auto result = kelvro_shell::set_budget_cap(env(), handle, scheduler, std::string(" 12.340 "));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "12.34");
  EXPECT_EQ(scheduler.budget_cap(), "12.34");
  // There was no settings file before, so the saved one must hold defaults apart from the cap.
  ShellSettings expected;
  expected.budget_cap_usdt = "12.34";
  EXPECT_EQ(settings(), expected);
}

TEST_F(Commands, SetAutoRebalanceSavesThenFlipsTheSwitch) {
  Scheduler scheduler(false, std::nullopt);
  // The third round switches on again after off, so both directions are covered from a state that
  // a command saved.
  for (bool enabled : {true, false, true}) {
    SCOPED_TRACE(enabled);
    auto result = kelvro_shell::set_auto_rebalance(env(), scheduler, enabled);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, enabled);
    EXPECT_EQ(scheduler.auto_rebalance.load(), enabled);
    EXPECT_EQ(settings().auto_rebalance, enabled);
    // The runtime settings are a second reader of the same file and have to agree with the saved
    // value.
    EXPECT_EQ(kelvro_shell::load_runtime_settings(dir_).auto_rebalance, enabled);
  }

  // A save that fails leaves the switch as it was, either way round.
  write_file("{\"auto_rebalance\": \"yes\"}");
  // The stored value has the wrong type, so reading the settings fails before anything can be
  // saved. The switch is set directly to each position and the opposite is asked for, so a command
  // that flipped it before saving would be caught either way.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before);
    scheduler.auto_rebalance.store(before);
    auto result = kelvro_shell::set_auto_rebalance(env(), scheduler, !before);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().display().rfind("셸 설정 저장/조회 오류: settings.json 파싱 실패: ", 0), 0u)
        << result.error();
    EXPECT_EQ(scheduler.auto_rebalance.load(), before);
    // The unreadable file is kept as it is; replacing it would discard whatever else it held.
    EXPECT_EQ(settings_file(), "{\"auto_rebalance\": \"yes\"}");
  }
}

TEST_F(Commands, OpenOkxGuideOpensTheSitesGuidePage) {
  ASSERT_TRUE(kelvro_shell::open_okx_guide(env()));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://site.example/guide/okx"});

  CommandEnv e = env();
  // The opener reports a plain text; the command wraps it in its own category and prefix, which
  // the expected message spells out.
  e.open_url = [](const std::string&) -> kelvro_base::Status<std::string> {
    return kelvro_base::fail(std::string("No such file or directory"));
  };
  auto refused = kelvro_shell::open_okx_guide(e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "셸 설정 저장/조회 오류: 브라우저 열기 실패: No such file or directory");
}

TEST_F(Commands, ASubscriptionTokenCountsOnlyWhenItCanBeRead) {
  EXPECT_FALSE(kelvro_shell::has_subscription_token(*keyring_));
  ASSERT_TRUE(keyring_->inner().set("subscription-refresh-token", SecretString("r")));
  EXPECT_FALSE(kelvro_shell::has_subscription_token(*keyring_)) << "only the access token counts";
  ASSERT_TRUE(keyring_->inner().set("subscription-token", SecretString("")));
  EXPECT_FALSE(kelvro_shell::has_subscription_token(*keyring_)) << "an empty token is none";
  ASSERT_TRUE(keyring_->inner().set("subscription-token", SecretString("t")));
  EXPECT_TRUE(kelvro_shell::has_subscription_token(*keyring_));
  // The token is still there but can no longer be read. The function returns a plain bool, so a
  // locked keychain looks the same as a missing token.
  keyring_->refuse_get("subscription-token", refusal(KeyringError::Kind::Access, "locked"));
  EXPECT_FALSE(kelvro_shell::has_subscription_token(*keyring_));
}

TEST(CommandEnvironment, ProductionWaitsAndLimits) {
  // These values are the defaults of the struct itself. Below, the production environment has to
  // carry the same ones, so the shorter waits used by the other tests are not what users get.
  EXPECT_EQ(CommandEnv{}.oauth_wait, 180s);
  EXPECT_EQ(CommandEnv{}.public_ip_timeout, 8s);

  kelvro_testing::TempDir home("kelvro-commands-home");
  // Points the data directory into a temporary home before the environment is used, so the test
  // does not touch the data of whoever runs it.
  EnvGuard data_home("XDG_DATA_HOME", home.path().string());
  auto config =
      kelvro_shell::resolve_config([](std::string_view name) -> std::optional<std::string> {
        // Overriding a single address is enough to count as a custom configuration, which is why
        // the directory expected below ends in "-custom".
        if (name == "KELVRO_SITE_URL") return "http://127.0.0.1:9";
        return std::nullopt;
      });
  ASSERT_TRUE(config) << config.error();
  const CommandEnv env = kelvro_shell::production_command_env(*config);
  EXPECT_EQ(env.oauth_wait, 180s);
  EXPECT_EQ(env.public_ip_timeout, 8s);
  EXPECT_EQ(env.config.endpoints, config->endpoints);
  EXPECT_EQ(env.config.overrides, config->overrides);
  // The opener is only checked for being set, since calling it would start a real browser. The
  // data directory function is checked before it is called, because an empty std::function throws
  // when called.
  ASSERT_TRUE(env.open_url);
  ASSERT_TRUE(env.deps.keyring);
  ASSERT_TRUE(env.data_dir);
  auto dir = env.data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.path() / "io.kelvro.Kelvro-custom");
  // The home was empty at the start, so this shows that the directory is created along the way and
  // not just named.
  EXPECT_TRUE(fs::is_directory(*dir));
}

// --- the exchange key, against the simulated exchange -------------------------------

class KeyRegistration : public Commands {
 public:  // the case tables arrange through these
  // Prepares everything for an engine except the key and the account, so a successful registration
  // alone completes the setup.
  void SetUp() override {
    ASSERT_TRUE(exchange_.start());
    // Signed in already: the engine can be assembled once a key is there.
    ShellSettings s;
    s.server_url = "https://signal.example";
    s.token_storage = "keyring";
    write_settings(s);
    ASSERT_TRUE(keyring_->inner().set("subscription-token", SecretString("access")));
  }

  CommandEnv exchange_env() {
    CommandEnv e = env();
    // Replaces the scripted transport with a real HTTP client aimed at the simulated exchange. The
    // address is captured by value, and each call makes a new client.
    e.deps.okx_transport = [url = exchange_.url()]()
        -> kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                               kelvro_brokers::TransportError> {
      auto transport = kelvro_brokers::NetTransport::with_base_url(url, 5000ms);
      if (!transport) return kelvro_base::fail(transport.error());
      // The command works with the transport interface, so the concrete client is moved to the
      // heap and handed over by owning pointer.
      return std::unique_ptr<kelvro_brokers::HttpTransport>(
          std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)));
    };
    return e;
  }

  // All three parts have the same type, so a swapped pair would compile. Keeping the order of key,
  // secret and passphrase in one helper rules that out for the tests.
  kelvro_base::Result<kelvro_shell::ApiKeyRegisteredDto, ShellError> register_key(
      const CommandEnv& e, CoreHandle& handle, const kelvro_okx_sim::SimCredentials& c) {
    return kelvro_shell::register_api_key(e, handle, SecretString(c.api_key),
                                          SecretString(c.secret), SecretString(c.passphrase));
  }

  std::string stored_record() const {
    // The expected record is built with the shell's own function from the simulator's credentials.
    // Comparisons with it therefore check which key is stored, not the layout of the record.
    auto record = kelvro_shell::credentials_record(exchange_.api_credentials());
    EXPECT_TRUE(record);
    return record ? std::string(record->expose()) : std::string();
  }

  void expect_no_key_secrets(const std::string& text) const {
    const auto& c = exchange_.credentials();
    expect_no_secret(text, {c.api_key, c.secret, c.passphrase});
  }

  kelvro_okx_sim::OkxSim exchange_;
};

TEST_F(KeyRegistration, ATradeKeyIsStoredBoundAndAssembled) {
  kelvro_testing::CapturingSink log;
  CoreHandle handle;
  auto registered = register_key(exchange_env(), handle, exchange_.credentials());
  ASSERT_TRUE(registered) << registered.error();
  // The simulator's default account and permissions come back in the reply, with the permission
  // text split into a list.
  EXPECT_EQ(*registered,
            (kelvro_shell::ApiKeyRegisteredDto{"44700000001", "4***1", {"read_only", "trade"}}));
  EXPECT_EQ(keyring_->item("okx-api-key"), stored_record());
  EXPECT_EQ(settings().okx_account, bound_account());
  EXPECT_EQ(settings().server_url, "https://signal.example") << "other fields stay";
  kelvro_core::KelvroCore* core = engine_in(handle);
  ASSERT_NE(core, nullptr);
  // The engine has to own the lock of its store, as it will be the one writing to it.
  EXPECT_TRUE(core->store().holds_engine_lock());

  // A key of another account replaces the engine with one bound to it.
  exchange_.set_key_info(key_info("55800000002", "read_only,trade"));
  auto again = register_key(exchange_env(), handle, exchange_.credentials());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->account_id, "55800000002");
  EXPECT_EQ(again->masked_label, "5***2");
  EXPECT_EQ(settings().okx_account, (AccountMasked{"55800000002", "okx", "5***2", "okx-api-key"}));
  // Asks the handle again, because the second registration replaced the engine and the earlier
  // pointer must not be used any more.
  ASSERT_NE(engine_in(handle), nullptr);
  // The old engine was over the same data directory, so this also shows that the new one could
  // take a lock of its own.
  EXPECT_TRUE(engine_in(handle)->store().holds_engine_lock());

  bool announced = false;
  for (const auto& r : log.records())
    announced = announced || r.message == "키 등록 완료 — 권한 되읽기 통과";
  EXPECT_TRUE(announced);
  expect_no_key_secrets(log.all_text());
}

TEST_F(KeyRegistration, ARefusedKeyChangesNothing) {
  CoreHandle handle;
  // A good registration comes first, so the cases can show that a refused key leaves a working
  // engine, record and settings alone.
  ASSERT_TRUE(register_key(exchange_env(), handle, exchange_.credentials()));
  kelvro_core::KelvroCore* before = engine_in(handle);
  ASSERT_NE(before, nullptr);
  const std::string settings_before = settings_file();

  struct Case {
    const char* name;
    // The third argument is a copy of the credentials as the user would type them; changing it
    // leaves the simulator's own untouched.
    std::function<void(KeyRegistration&, CommandEnv&, kelvro_okx_sim::SimCredentials&)> arrange;
    std::string error;  // the display text, or a part of it when `part`
    bool part = false;
  };
  const std::vector<Case> cases = {
      {"withdrawal permission",
       [](KeyRegistration& t, CommandEnv&, kelvro_okx_sim::SimCredentials&) {
         // The account stays the same, so the permissions alone decide. Having trade as well does
         // not help: withdrawal rights refuse the key. The message shows the list without the
         // space after the comma.
         t.exchange_.set_key_info(key_info("44700000001", "read_only, withdraw,trade"));
       },
       "키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 "
       "(perm=read_only,withdraw,trade)"},
      {"read only",
       [](KeyRegistration& t, CommandEnv&, kelvro_okx_sim::SimCredentials&) {
         t.exchange_.set_key_info(key_info("44700000001", "read_only"));
       },
       "키 등록/폐기 오류: trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)"},
      {"address not on the key's allow-list",
       [](KeyRegistration& t, CommandEnv&, kelvro_okx_sim::SimCredentials&) {
         // The refusal comes from the exchange itself, so just its code is looked for in the
         // message; the text around it is not fixed here.
         t.exchange_.script_fault(
             {"GET", "/api/v5/account/config", 1, kelvro_okx_sim::Fault::ip_refused()});
       },
       "50110", true},
      {"wrong passphrase",
       [](KeyRegistration&, CommandEnv&, kelvro_okx_sim::SimCredentials& c) {
         c.passphrase = "wrong-passphrase-1";
       },
       "50105", true},
      {"wrong secret",
       [](KeyRegistration&, CommandEnv&, kelvro_okx_sim::SimCredentials& c) {
         c.secret = "wrong-secret-1";
       },
       "50113", true},
      {"exchange unreachable",
       [](KeyRegistration&, CommandEnv& e, kelvro_okx_sim::SimCredentials&) {
         // No server is expected on this port, so the connection itself fails. The reason given by
         // the system varies, and only the fixed beginning is compared.
         e.deps.okx_transport =
             []() -> kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                                         kelvro_brokers::TransportError> {
           auto transport = kelvro_brokers::NetTransport::with_base_url("http://127.0.0.1:1");
           if (!transport) return kelvro_base::fail(transport.error());
           return std::unique_ptr<kelvro_brokers::HttpTransport>(
               std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)));
         };
       },
       "키 등록/폐기 오류: HTTP 전송 오류: ", true},
      {"transport cannot be made",
       [](KeyRegistration&, CommandEnv& e, kelvro_okx_sim::SimCredentials&) {
         // Fails while the client is being made, before there is any request. The text is fully
         // under the test's control, so here the whole message is compared.
         e.deps.okx_transport =
             []() -> kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                                         kelvro_brokers::TransportError> {
           return kelvro_base::fail(kelvro_brokers::TransportError::send("no TLS"));
         };
       },
       "키 등록/폐기 오류: HTTP 전송 오류: HTTP 전송 실패: no TLS"},
      {"keychain refuses the record",
       [](KeyRegistration& t, CommandEnv&, kelvro_okx_sim::SimCredentials&) {
         // The exchange accepts the key in this case, and only storing it fails. The old record
         // and the old engine both have to survive that. The refusal reaches the environment made
         // earlier because both share the same keychain object.
         t.keyring_->refuse_set("okx-api-key", refusal(KeyringError::Kind::Store, "locked"));
       },
       "키 등록/폐기 오류: 키체인 오류: 키체인 저장 실패: locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandEnv e = exchange_env();
    kelvro_okx_sim::SimCredentials typed = exchange_.credentials();
    c.arrange(*this, e, typed);
    kelvro_testing::CapturingSink log;
    auto registered = register_key(e, handle, typed);
    ASSERT_FALSE(registered);
    const std::string shown = registered.error().display();
    if (c.part)
      EXPECT_NE(shown.find(c.error), std::string::npos) << shown;
    else
      EXPECT_EQ(shown, c.error);
    // The same address means that the engine was neither dropped nor rebuilt.
    EXPECT_EQ(engine_in(handle), before) << "the engine stays";
    EXPECT_EQ(keyring_->item("okx-api-key"), stored_record());
    EXPECT_EQ(settings_file(), settings_before);
    expect_no_key_secrets(shown + log.all_text());
    // The mistyped secret or passphrase is as confidential as the right one, so it is searched for
    // separately.
    expect_no_secret(shown + log.all_text(), {typed.secret, typed.passphrase});
    // Mend it for the next case.
    exchange_.set_key_info({});
    exchange_.clear_faults();
    // A refusal set on a keychain stays with that object, so a new one is used. It needs the token
    // and the key again, because the next case compares the stored record.
    keyring_ = std::make_shared<RefusingKeyring>();
    ASSERT_TRUE(keyring_->inner().set("subscription-token", SecretString("access")));
    ASSERT_TRUE(keyring_->inner().set("okx-api-key", SecretString(stored_record())));
  }
}

// Once the new key is stored, the old engine no longer matches it. A later failure therefore
// leaves the handle empty, unlike a refusal before that point, which keeps the old engine.
TEST_F(KeyRegistration, AFailureAfterTheKeyWasVerifiedLeavesNoEngine) {
  struct Case {
    const char* name;
    std::function<void(KeyRegistration&, CommandEnv&)> arrange;
    std::string error;  // beginning of the display text
  };
  const std::vector<Case> cases = {
      {"the account cannot be recorded",
       [](KeyRegistration& t, CommandEnv&) {
         // The account's journal is no journal any more.
         write_text(kelvro_core::Store::account_file_path(t.dir_ / "kelvro.db", bound_account()),
                    "not a journal, not a journal, not a journal, not a journal");
       },
       "코어 오류: "},
      {"the engine cannot be assembled",
       [](KeyRegistration&, CommandEnv& e) { e.deps.artifact_pubkey = {}; },
       "셸 초기화 실패: base 공개키 파싱 실패: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHandle handle;
    // Each case begins with a working engine, so the empty handle at the end is the result of the
    // failed second registration.
    ASSERT_TRUE(register_key(exchange_env(), handle, exchange_.credentials()));
    ASSERT_NE(engine_in(handle), nullptr);
    const std::string settings_before = settings_file();

    CommandEnv e = exchange_env();
    c.arrange(*this, e);
    auto registered = register_key(e, handle, exchange_.credentials());
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().display().rfind(c.error, 0), 0u) << registered.error();
    EXPECT_EQ(engine_in(handle), nullptr) << "the engine over the old key is gone";
    // The key passed the exchange's check, so it stays in the keychain although the engine could
    // not be built.
    EXPECT_EQ(keyring_->item("okx-api-key"), stored_record()) << "the verified key is kept";
    // Puts the directory back for the next case. The prefix matches files such as a damaged
    // account journal, but neither settings.json nor kelvro.db. No engine is left in the handle at
    // this point, so none is using them.
    write_file(settings_before);
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().rfind("kelvro-", 0) == 0) fs::remove(entry.path());
  }
}

TEST_F(KeyRegistration, UnreadableSettingsStopItBeforeTheExchangeIsAsked) {
  // Which environment the key is for is in the settings: without them the
  // key is neither checked nor stored anywhere, and the engine stays.
  CoreHandle handle;
  ASSERT_TRUE(register_key(exchange_env(), handle, exchange_.credentials()));
  kelvro_core::KelvroCore* before = engine_in(handle);
  ASSERT_NE(before, nullptr);
  // The account is there but has none of its fields, so the settings fail to load.
  write_file("{\"okx_account\": {}}");
  // The first registration has already asked the exchange, so the count is compared with this
  // value and not with zero.
  const std::size_t asked = exchange_.request_count("GET", "/api/v5/account/config");
  kelvro_okx_sim::SimCredentials other = exchange_.credentials();
  // The typed key differs from the stored one, so storing it by mistake would change the record
  // compared at the end.
  other.passphrase = "another-passphrase-1";
  auto registered = register_key(exchange_env(), handle, other);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().display().rfind("셸 설정 저장/조회 오류: settings.json 파싱 실패: ", 0),
            0u)
      << registered.error();
  EXPECT_EQ(exchange_.request_count("GET", "/api/v5/account/config"), asked);
  EXPECT_EQ(engine_in(handle), before);
  EXPECT_EQ(keyring_->item("okx-api-key"), stored_record());
}

TEST_F(KeyRegistration, APoisonedHandleStopsBeforeTheExchangeIsAsked) {
  CoreHandle handle;
  poison(handle);
  auto registered = register_key(exchange_env(), handle, exchange_.credentials());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), ShellError::lock_poisoned());
  // No registration came before in this test, so zero requests proves that the lock is tried
  // before the exchange is asked.
  EXPECT_EQ(exchange_.request_count("GET", "/api/v5/account/config"), 0u);
  EXPECT_EQ(keyring_->item("okx-api-key"), std::nullopt);
}

// --- sign-in through the browser, against the simulated signal service ---------------

class SignIn : public Commands {
 public:  // the case tables arrange through these
  void SetUp() override {
    auto sim = kelvro_signal_sim::SignalSim::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    fs::create_directory(bin_);
    install_program(bin_ / "xdg-open", recording_browser(args_, kFollowRedirect));
  }

  CommandEnv sign_in_env() {
    CommandEnv e = env();
    e.config.endpoints.signal_url = sim_->url();
    e.open_url = kelvro_platform::open_in_browser;
    // Long enough for the local redirect and its retries, and far below the production wait of 180
    // seconds, so a broken sign-in fails soon.
    e.oauth_wait = 20s;
    return e;
  }

  // One entry per recorded line: the number of arguments first, then the arguments themselves.
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(args_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::unique_ptr<kelvro_signal_sim::SignalSim> sim_;
  kelvro_testing::TempDir bin_tmp_{"kelvro-commands-signin"};
  // Declared after bin_tmp_ and before path_, since each initialiser reads the member above it.
  // The directory itself is created later, in SetUp.
  fs::path bin_ = bin_tmp_.path() / "bin";
  fs::path args_ = bin_tmp_.path() / "args";
  EnvGuard path_{"PATH", bin_.string() + ":" + inherited_path()};
};

TEST_F(SignIn, StoresBothTokensAndTheServiceThenReassembles) {
  // Key and account are in place from before; a token kept in the file by
  // an older setup is replaced by the keychain.
  complete_setup();
  // Recreates an older setup: another service and a token kept in the settings file. The strategy
  // is there to show that unrelated fields survive.
  ShellSettings s = settings();
  s.server_url = "https://old.example";
  s.token_storage = "file";
  s.token = SecretString("old-token");
  s.strategy_id = "value_tilt_k10";
  write_settings(s);
  ASSERT_TRUE(keyring_->inner().remove("subscription-token"));

  kelvro_testing::CapturingSink log;
  CoreHandle handle;
  auto saved = kelvro_shell::begin_oauth(sign_in_env(), handle);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (kelvro_shell::SubscriptionSavedDto{sim_->url(), "keyring"}));

  const auto access = keyring_->item("subscription-token");
  const auto refresh = keyring_->item("subscription-refresh-token");
  ASSERT_TRUE(access && refresh);
  // The service makes up the tokens, so the test cannot know their values; it asks the service
  // whether it accepts what was stored.
  EXPECT_TRUE(sim_->access_token_valid(*access));
  EXPECT_TRUE(sim_->refresh_token_valid(*refresh));

  ShellSettings expected = s;
  expected.server_url = sim_->url();
  expected.token_storage = "keyring";
  // The token in the file must be gone. Leaving it would keep a copy outside the keychain.
  expected.token.reset();
  EXPECT_EQ(settings(), expected);
  EXPECT_NE(settings_file().find("\"token\": null"), std::string::npos);

  kelvro_core::KelvroCore* core = engine_in(handle);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->strategy_id(), "value_tilt_k10");

  // The browser got the authorization page as its one argument.
  const auto args = recorded_args();
  // Two lines stand for the count and the single address, so the address was not split into
  // several arguments.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "1");
  EXPECT_EQ(
      args[1].rfind(sim_->url() + "/oauth/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u)
      << args[1];
  EXPECT_EQ(sim_->request_count("/oauth/token"), 1u);
  expect_no_secret(log.all_text(), {*access, *refresh});
}

TEST_F(SignIn, AFailureStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(SignIn&, CommandEnv&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the browser never calls back",
       [](SignIn& t, CommandEnv& e) {
         // This browser exits without following the redirect. The wait is cut to one second
         // because the case has to sit it out in full.
         install_program(t.bin_ / "xdg-open", recording_browser(t.args_, "exit 0"));
         e.oauth_wait = 1s;
       },
       "셸 설정 저장/조회 오류: 구독 인증 실패: 콜백 대기 시간 초과"},
      {"callback with another state",
       [](SignIn& t, CommandEnv&) {
         t.sim_->set_authorize_mode(kelvro_signal_sim::AuthorizeMode::WrongState);
       },
       "셸 설정 저장/조회 오류: 구독 인증 실패: state 불일치 (CSRF) — 요청 무시"},
      {"callback without a code",
       [](SignIn& t, CommandEnv&) {
         t.sim_->set_authorize_mode(kelvro_signal_sim::AuthorizeMode::NoCode);
       },
       "셸 설정 저장/조회 오류: 구독 인증 실패: code 파라미터 없음"},
      {"the user denies",
       [](SignIn& t, CommandEnv&) {
         // A denial comes back without a code, so it gives the same message as the case above.
         t.sim_->set_authorize_mode(kelvro_signal_sim::AuthorizeMode::Deny);
       },
       "셸 설정 저장/조회 오류: 구독 인증 실패: code 파라미터 없음"},
      {"token exchange refused",
       [](SignIn& t, CommandEnv&) {
         t.sim_->set_fault("/oauth/token", kelvro_signal_sim::Fault::with_status(400));
       },
       "셸 설정 저장/조회 오류: 토큰 교환 실패: 토큰 엔드포인트 거부: HTTP 400"},
      {"no xdg-open on PATH", [](SignIn& t, CommandEnv&) { fs::remove(t.bin_ / "xdg-open"); },
       "셸 설정 저장/조회 오류: 브라우저 열기 실패: No such file or directory"},
      {"keychain refuses the access token",
       [](SignIn& t, CommandEnv&) {
         // The access token is stored before the refresh token; when it is refused, the refresh
         // token must not be stored either, which the check below covers.
         t.keyring_->refuse_set("subscription-token", refusal(KeyringError::Kind::Store, "locked"));
       },
       "셸 설정 저장/조회 오류: 키체인 진입 실패: locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyring_ = std::make_shared<RefusingKeyring>();
    ShellSettings before;
    before.server_url = "https://old.example";
    before.strategy_id = "momentum_only_k10";
    write_settings(before);
    const std::string before_text = settings_file();
    // Earlier cases overwrite or delete the program, so it is installed anew each time.
    install_program(bin_ / "xdg-open", recording_browser(args_, kFollowRedirect));
    CommandEnv e = sign_in_env();
    c.arrange(*this, e);
    EnvGuard only_bin("PATH", c.name == std::string("no xdg-open on PATH")
                                  ? bin_.string()
                                  : bin_.string() + ":" + inherited_path());

    CoreHandle handle;
    auto saved = kelvro_shell::begin_oauth(e, handle);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), c.error);
    EXPECT_EQ(keyring_->item("subscription-token"), std::nullopt);
    EXPECT_EQ(keyring_->item("subscription-refresh-token"), std::nullopt);
    EXPECT_EQ(settings_file(), before_text);
    EXPECT_EQ(engine_in(handle), nullptr);

    // The simulator is shared by all the cases, so its mode and faults are reset here.
    sim_->set_authorize_mode(kelvro_signal_sim::AuthorizeMode::Approve);
    sim_->clear_faults();
  }
}

TEST_F(SignIn, AKeychainThatRefusesTheRefreshTokenStillSignsIn) {
  // Unlike the access token, the refresh token is not essential: a refusal is logged and the
  // sign-in still succeeds, storing only the access token.
  keyring_->refuse_set("subscription-refresh-token", refusal(KeyringError::Kind::Store, "full"));
  kelvro_testing::CapturingSink log;
  CoreHandle handle;
  auto saved = kelvro_shell::begin_oauth(sign_in_env(), handle);
  ASSERT_TRUE(saved) << saved.error();
  const auto access = keyring_->item("subscription-token");
  ASSERT_TRUE(access);
  EXPECT_TRUE(sim_->access_token_valid(*access));
  EXPECT_EQ(keyring_->item("subscription-refresh-token"), std::nullopt);
  EXPECT_EQ(settings().server_url, sim_->url());
  EXPECT_NE(log.all_text().find("refresh 토큰 keyring 저장 실패"), std::string::npos);
  expect_no_secret(log.all_text(), {*access});
}

TEST_F(SignIn, APortTakenWhileTheBrowserOpensEndsTheSignIn) {
  // Another program binds the callback port between its choice and the
  // listener's start.
  int squatter = -1;
  CommandEnv e = sign_in_env();
  // The opener runs after the port was chosen and before the listener binds it, which makes it the
  // place to take the port.
  e.open_url = [&](const std::string& url) -> kelvro_base::Status<std::string> {
    const std::string marker = "127.0.0.1%3A";
    const auto at = url.find(marker);
    if (at == std::string::npos) return kelvro_base::fail(std::string("no port"));
    // Reads the port out of the encoded address. The conversion stops at the first character that
    // is no digit, so "45123%2F…" gives 45123.
    const int port = std::stoi(url.substr(at + marker.size()));
    squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(squatter, 1) != 0)
      return kelvro_base::fail(std::string("could not take the port"));
    // Reports success, so the sign-in goes on to its own bind and fails there and not at the
    // browser step.
    return {};
  };
  CoreHandle handle;
  auto saved = kelvro_shell::begin_oauth(e, handle);
  // Closed only after the sign-in has returned, so the port is occupied for as long as the sign-in
  // could try it.
  if (squatter >= 0) ::close(squatter);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display().rfind(
                "셸 설정 저장/조회 오류: 구독 인증 실패: loopback 리스너 바인드 실패: ", 0),
            0u)
      << saved.error();
  EXPECT_EQ(keyring_->item("subscription-token"), std::nullopt);
  // The directory was new, so a missing file shows that the settings were not written at all.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

TEST_F(SignIn, TheEngineStaysFreeWhileTheBrowserIsOpen) {
  CommandEnv e = sign_in_env();
  // Claims success without opening anything, so no callback arrives and the sign-in waits out its
  // full time.
  e.open_url = [](const std::string&) -> kelvro_base::Status<std::string> { return {}; };
  e.oauth_wait = 1500ms;
  CoreHandle handle;
  // Runs the sign-in on another thread, with the environment and the handle captured by reference.
  // Both are declared first, and the future waits for the thread when destroyed, so they outlive
  // it even if an assertion ends the test early.
  auto waiting =
      std::async(std::launch::async, [&] { return kelvro_shell::begin_oauth(e, handle); });
  // Gives the sign-in time to reach its wait while staying well inside the 1500 ms it lasts.
  std::this_thread::sleep_for(300ms);
  {
    // Two layers are checked: the outer result fails for a poisoned handle, and the inner optional
    // is empty when somebody else holds the lock. The block releases the lock again before the
    // sign-in is awaited.
    auto tried = handle.try_lock();
    ASSERT_TRUE(tried);
    EXPECT_TRUE(tried->has_value()) << "the sign-in holds the engine while it waits";
  }
  auto saved = waiting.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "셸 설정 저장/조회 오류: 구독 인증 실패: 콜백 대기 시간 초과");
}

// --- the public address, from a stand-in web site ------------------------------------

class PublicIp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = kelvro_signal_sim::SignalSim::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
  }
  // The lookup needs the site's address and nothing else, so the keychain, the data directory and
  // the other parts stay unset.
  CommandEnv site_env(std::string site_url) const {
    CommandEnv e;
    e.config.endpoints.site_url = std::move(site_url);
    return e;
  }
  std::unique_ptr<kelvro_signal_sim::SignalSim> sim_;
};

constexpr const char* kNotAnAddress = "공인 IP 확인 실패: 응답 형식 오류 — IP가 아님";

TEST_F(PublicIp, TheAddressComesBackInItsStandardForm) {
  struct Case {
    const char* served;
    std::optional<kelvro_shell::PublicIpDto> expected;  // none: not an address
  };
  // The longest run of zero groups is shortened, and the first one on a tie:
  // "2001:DB8:0:0:1:0:0:1" has two runs of two and becomes "2001:db8::1:0:0:1", while
  // "2001:db8:0:0:1:0:0:0" shortens the three at its end. A single zero group stays. An IPv4
  // address inside an IPv6 one keeps its dots and counts as IPv6. Leading zeros in IPv4, ports,
  // brackets and zone names are refused.
  const std::vector<Case> cases = {
      {" 203.0.113.7 \n", kelvro_shell::PublicIpDto{"203.0.113.7", false}},
      {"0.0.0.0", kelvro_shell::PublicIpDto{"0.0.0.0", false}},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", kelvro_shell::PublicIpDto{"2001:db8::1", true}},
      {"2001:DB8:0:0:1:0:0:1", kelvro_shell::PublicIpDto{"2001:db8::1:0:0:1", true}},
      {"2001:db8:0:0:1:0:0:0", kelvro_shell::PublicIpDto{"2001:db8:0:0:1::", true}},
      {"2001:db8:0:1:1:1:1:1", kelvro_shell::PublicIpDto{"2001:db8:0:1:1:1:1:1", true}},
      {"2001:db8::0:1", kelvro_shell::PublicIpDto{"2001:db8::1", true}},
      {"0:0:0:0:0:0:0:1", kelvro_shell::PublicIpDto{"::1", true}},
      {"::", kelvro_shell::PublicIpDto{"::", true}},
      {"FE80:0:0:0:0:0:0:0", kelvro_shell::PublicIpDto{"fe80::", true}},
      {"::ffff:192.0.2.1", kelvro_shell::PublicIpDto{"::ffff:192.0.2.1", true}},
      {"\t2001:db8:85a3::8a2e:370:7334 ",
       kelvro_shell::PublicIpDto{"2001:db8:85a3::8a2e:370:7334", true}},
      {"example.com", std::nullopt},
      {"192.168.001.1", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"2001:db8::1::2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    sim_->set_public_ip(std::string(c.served));
    auto ip = kelvro_shell::get_public_ip(site_env(sim_->url()));
    if (c.expected) {
      ASSERT_TRUE(ip) << ip.error();
      EXPECT_EQ(*ip, *c.expected);
    } else {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().display(), kNotAnAddress);
    }
  }
  // Trailing slashes of the site's address do not double the path's.
  sim_->clear_requests();
  // Without a fixed answer the service returns the caller's own address, which is the loopback
  // address here.
  sim_->set_public_ip(std::nullopt);
  auto own = kelvro_shell::get_public_ip(site_env(sim_->url() + "//"));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, (kelvro_shell::PublicIpDto{"127.0.0.1", false}));
  // The recorded requests were cleared before this call, so exactly one proves that there was no
  // redirect or second attempt.
  ASSERT_EQ(sim_->requests().size(), 1u);
  EXPECT_EQ(sim_->requests()[0].path, "/api/myip");
  EXPECT_EQ(sim_->requests()[0].method, "GET");
}

TEST_F(PublicIp, AnswersThatAreNoAddressAreErrors) {
  struct Case {
    const char* name;
    kelvro_signal_sim::Fault fault;
    std::string error;
  };
  // The faults replace the body or the status of the answer. An answer with the member given twice
  // is refused, not settled by taking the first or the last. A bad status has its own message,
  // while a body of the wrong shape is reported like a text that is no address.
  const std::vector<Case> cases = {
      {"no ip member", kelvro_signal_sim::Fault::with_body(R"({"addr":"1.2.3.4"})"), kNotAnAddress},
      {"ip not text", kelvro_signal_sim::Fault::with_body(R"({"ip":16909060})"), kNotAnAddress},
      {"ip twice", kelvro_signal_sim::Fault::with_body(R"({"ip":"1.2.3.4","ip":"5.6.7.8"})"),
       kNotAnAddress},
      {"not JSON", kelvro_signal_sim::Fault::with_body("1.2.3.4"), kNotAnAddress},
      {"service unavailable", kelvro_signal_sim::Fault::with_status(503),
       "공인 IP 확인 실패: 서버 응답 HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->set_fault("/api/myip", c.fault);
    auto ip = kelvro_shell::get_public_ip(site_env(sim_->url()));
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().display(), c.error);
  }
}

TEST_F(PublicIp, ASilentSiteRunsIntoTheTimeOut) {
  sim_->set_fault("/api/myip", kelvro_signal_sim::Fault::with_delay(10s));
  CommandEnv e = site_env(sim_->url());
  e.public_ip_timeout = 300ms;
  // The steady clock is not moved by changes of the system time, so the measured span can be
  // relied on.
  const auto started = std::chrono::steady_clock::now();
  auto ip = kelvro_shell::get_public_ip(e);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().kind(), ShellError::Kind::PublicIp);
  const std::string shown = ip.error().display();
  // Either text is accepted, as the time-out may surface as a failed transfer or as an answer that
  // holds no address.
  EXPECT_TRUE(shown.rfind("공인 IP 확인 실패: 전송 실패: ", 0) == 0 || shown == kNotAnAddress)
      << shown;
  // Five seconds lies below both the 10 s delay of the site and the default limit of 8 s, so
  // staying under it shows that the 300 ms set here took effect. The wide margin allows for slow
  // machines.
  EXPECT_LT(took, 5s);
  sim_->stop();

  // Nobody listening any more.
  auto gone = kelvro_shell::get_public_ip(site_env(sim_->url()));
  // With the service stopped no connection can be made, so here just the transfer error is
  // accepted.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display().rfind("공인 IP 확인 실패: 전송 실패: ", 0), 0u) << gone.error();
}

TEST(PublicIpWorker, AFailedWorkerIsAPublicIpError) {
  // Checks the message on its own, by building the error directly, since a worker that fails is
  // hard to bring about through the command.
  EXPECT_EQ(kelvro_shell::public_ip_worker_failure("task cancelled").display(),
            "공인 IP 확인 실패: 조회 작업 실패: task cancelled");
}

}  // namespace
