// The engine assembly from settings.json and the keychain, the core handle,
// reassembly, and the persistence of refreshed service tokens.
#include "app/shell/src/assembly.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/src/credentials.hpp"
#include "app/shell/tests/support/scripted_deps.hpp"
#include "base/src/crypto.hpp"
#include "base/src/decimal.hpp"
#include "base/src/log.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/keys.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/scripted_http.hpp"
#include "testing/src/scripted_transport.hpp"
#include "testing/src/temp_dir.hpp"
#include "testing/src/test_tls.hpp"

namespace {

using kelvro_base::Decimal;
using kelvro_base::SecretString;
using kelvro_brokers::KeyringError;
using kelvro_core::AccountMasked;
using kelvro_platform::MemoryKeyring;
using kelvro_shell::AssemblyDeps;
using kelvro_shell::CoreHandle;
using kelvro_shell::ShellError;
using kelvro_shell::ShellSettings;

// A keychain that refuses chosen items.
class RefusingKeyring final : public kelvro_platform::KeyringStore {
 public:
  // Keyed by keychain item name. The transparent comparator lets find() take a string_view without
  // building a string. An entry here fails the call before `inner` is reached, so a refused write
  // leaves the old item in place.
  std::map<std::string, KeyringError, std::less<>> set_refusals, get_refusals;
  // Public so that tests can seed items directly, past any refusal in force.
  MemoryKeyring inner;

  kelvro_base::Status<KeyringError> set(std::string_view r, const SecretString& s) override {
    if (auto it = set_refusals.find(r); it != set_refusals.end())
      return kelvro_base::fail(it->second);
    return inner.set(r, s);
  }
  kelvro_base::Result<std::optional<SecretString>, KeyringError> get(std::string_view r) override {
    if (auto it = get_refusals.find(r); it != get_refusals.end())
      return kelvro_base::fail(it->second);
    return inner.get(r);
  }
  kelvro_base::Result<bool, KeyringError> remove(std::string_view r) override {
    return inner.remove(r);
  }
  // Reads `inner` directly, so a check sees what is really stored even while get_refusals blocks
  // that item. A missing item and a failed read both come back as nullopt.
  std::optional<std::string> item(std::string_view r) {
    auto got = inner.get(r);
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->expose());
  }
};

KeyringError refusal(KeyringError::Kind kind, const char* text) {
  return kelvro_platform::keyring_error(kind, text);
}

// The exchange's answer to the account query. Its uid has to agree with bound_account(), since a
// test below expects the account read from this text to equal that value.
constexpr const char* kAccountConfig =
    R"([{"uid":"44700000001","type":"1","perm":"read_only,trade"}])";
// The leak check in the failure test searches for the quoted api_key value of this record, so the
// two have to change together.
constexpr const char* kKeyRecord = R"({"api_key":"k","passphrase":"p","secret":"s"})";

AccountMasked bound_account() { return {"44700000001", "okx", "4***1", "okx-api-key"}; }

// Holds one installation: a settings directory, a keychain and scripted network ends. Tests with
// case tables point dir_ and keyring_ at fresh ones per case, while okx_ is shared by all cases of
// a test.
class Assembly : public ::testing::Test {
 public:  // the case tables arrange through these
  // Settings of a complete setup: a server, its token in the keychain, and
  // (unless told otherwise) the bound account.
  ShellSettings complete_settings(bool with_account = true) const {
    ShellSettings s;
    s.server_url = "https://signal.example";
    s.token_storage = "keyring";
    if (with_account) s.okx_account = bound_account();
    return s;
  }

  // A failed ASSERT in a helper returns from the helper alone; the test goes on, with the failure
  // recorded.
  void write_settings(const ShellSettings& s) const {
    ASSERT_TRUE(kelvro_shell::save_settings(dir_, s));
  }
  // Bypasses save_settings so that a test can plant text the settings writer would not produce.
  void write_file(const std::string& text) const {
    std::ofstream(dir_ / "settings.json", std::ios::binary) << text;
  }
  // Returns the raw bytes, so comparing two results shows whether the file was touched at all, not
  // merely whether it still means the same. A missing file reads as empty text.
  std::string settings_file() const {
    std::ifstream in(dir_ / "settings.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Everything in place for an engine, with the bound account.
  void complete_setup(bool with_account = true) {
    write_settings(complete_settings(with_account));
    ASSERT_TRUE(keyring_->inner.set("subscription-token", SecretString("access")));
    ASSERT_TRUE(keyring_->inner.set("okx-api-key", SecretString(kKeyRecord)));
  }

  // Uses the keychain that keyring_ points to at the time of the call, so call it after a case has
  // replaced keyring_, not before.
  AssemblyDeps deps() const { return shell_test::scripted_deps(keyring_, http_, okx_); }

  kelvro_testing::TempDir tmp_{"kelvro-assembly"};
  // Initialised from tmp_, which therefore has to be declared first: members are initialised in
  // declaration order.
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<RefusingKeyring> keyring_ = std::make_shared<RefusingKeyring>();
  std::shared_ptr<kelvro_testing::ScriptedHttp> http_ =
      std::make_shared<kelvro_testing::ScriptedHttp>();
  kelvro_testing::ScriptedTransport okx_;
};

TEST_F(Assembly, AnIncompleteSetupIsNotReadyWithoutAnError) {
  struct Case {
    const char* name;
    bool settings_file;
    // Has an effect only when a settings file is written; in the first case the value is there but
    // goes nowhere.
    std::optional<std::string> server_url;
    bool token_item;
    bool key_item;
  };
  const std::vector<Case> cases = {
      {"no settings file", false, "https://signal.example", true, true},
      {"no server URL", true, std::nullopt, true, true},
      {"no access token", true, "https://signal.example", false, true},
      {"no API key item", true, "https://signal.example", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir tmp("kelvro-assembly-case");
    // A directory and a keychain per case keep items and files of one case from completing the
    // setup of the next.
    dir_ = tmp.path();
    keyring_ = std::make_shared<RefusingKeyring>();
    if (c.settings_file) {
      // Left without an account on purpose: an assembly that went on despite the gap would have to
      // ask the exchange, and the check on okx_.requests() would show it.
      ShellSettings s = complete_settings(/*with_account=*/false);
      s.server_url = c.server_url;
      write_settings(s);
    }
    if (c.token_item) {
      ASSERT_TRUE(keyring_->inner.set("subscription-token", SecretString("t")));
    }
    if (c.key_item) {
      ASSERT_TRUE(keyring_->inner.set("okx-api-key", SecretString(kKeyRecord)));
    }
    kelvro_testing::CapturingSink log;
    auto core = kelvro_shell::build_ready_core(dir_, deps());
    // Two layers are checked: the call succeeded, and the optional inside is empty. That pair is
    // how "not set up yet" is told apart from a failure.
    ASSERT_TRUE(core) << core.error();
    EXPECT_FALSE(core->has_value());
    EXPECT_TRUE(okx_.requests().empty());
    EXPECT_TRUE(log.records().empty());
    // Stopping early also means that no journal has been created in the directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "kelvro.db"));
  }
}

TEST_F(Assembly, FailuresOfTheSetupAreShellErrors) {
  struct Case {
    const char* name;
    // Gets the fixture and the dependencies separately, as some cases damage stored data and
    // others replace a factory in the dependency struct.
    std::function<void(Assembly&, AssemblyDeps&)> arrange;
    std::string expected;  // the display text, or its beginning when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"settings not JSON", [](Assembly& t, AssemblyDeps&) { t.write_file("{not json"); },
       "셸 설정 저장/조회 오류: settings.json 파싱 실패: …"},
      {"access token unreadable",
       [](Assembly& t, AssemblyDeps&) {
         t.keyring_->get_refusals.emplace("subscription-token",
                                          refusal(KeyringError::Kind::Access, "locked"));
       },
       "셸 설정 저장/조회 오류: 구독 토큰 키체인 조회 실패: locked"},
      {"HTTP client cannot be built",
       [](Assembly&, AssemblyDeps& d) {
         // Replaces the factory itself, so the failure arises when assembly asks for the client,
         // and the expected text shows the layers of context added on the way up.
         d.signal_http =
             []() -> kelvro_base::Result<std::shared_ptr<kelvro_base::HttpClient>, std::string> {
           return kelvro_base::fail(std::string("no TLS"));
         };
       },
       "셸 초기화 실패: 구독 소스 구성 실패: 서버 응답 없음: HTTP 클라이언트 생성 실패: no TLS"},
      {"API key item unreadable",
       [](Assembly& t, AssemblyDeps&) {
         t.keyring_->get_refusals.emplace("okx-api-key",
                                          refusal(KeyringError::Kind::Access, "locked"));
       },
       "키 등록/폐기 오류: 키체인 조회 실패: locked"},
      {"key record without passphrase",
       [](Assembly& t, AssemblyDeps&) {
         ASSERT_TRUE(
             t.keyring_->inner.set("okx-api-key", SecretString(R"({"api_key":"k","secret":"s"})")));
       },
       "키 등록/폐기 오류: 키체인 저장 데이터 형식 오류"},
      {"key record not JSON",
       [](Assembly& t, AssemblyDeps&) {
         ASSERT_TRUE(t.keyring_->inner.set("okx-api-key", SecretString("k:s:p")));
       },
       "키 등록/폐기 오류: 키체인 저장 데이터 형식 오류"},
      {"key record member not text",
       [](Assembly& t, AssemblyDeps&) {
         ASSERT_TRUE(t.keyring_->inner.set(
             "okx-api-key", SecretString(R"({"api_key":"k","passphrase":1,"secret":"s"})")));
       },
       "키 등록/폐기 오류: 키체인 저장 데이터 형식 오류"},
      {"transport cannot be created",
       [](Assembly&, AssemblyDeps& d) {
         d.okx_transport =
             []() -> kelvro_base::Result<std::unique_ptr<kelvro_brokers::HttpTransport>,
                                         kelvro_brokers::TransportError> {
           return kelvro_base::fail(kelvro_brokers::TransportError::send("no TLS"));
         };
       },
       "키 등록/폐기 오류: HTTP 전송 오류: HTTP 전송 실패: no TLS"},
      {"verification key not a curve point",
       [](Assembly&, AssemblyDeps& d) { d.artifact_pubkey.fill(0); },
       "셸 초기화 실패: base 공개키 파싱 실패: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir tmp("kelvro-assembly-case");
    dir_ = tmp.path();
    keyring_ = std::make_shared<RefusingKeyring>();
    // Starts from a setup that would work and then breaks one thing, so the error can be put down
    // to that thing.
    complete_setup();
    // Built before arrange runs, because some cases overwrite its members. Keychain changes made
    // by arrange still count, since the keychain is shared by pointer.
    AssemblyDeps d = deps();
    c.arrange(*this, d);
    auto core = kelvro_shell::build_ready_core(dir_, d);
    ASSERT_FALSE(core);
    const std::string text = core.error().display();
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut from the end. rfind with position 0
    // can match only at the start, which makes it a prefix test. These cases end in text from a
    // parser that the test leaves open.
    if (c.expected.ends_with("…"))
      EXPECT_EQ(text.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << text;
    else
      EXPECT_EQ(text, c.expected);
    // Nothing of the key leaks into the error.
    EXPECT_EQ(text.find("\"k\""), std::string::npos);
  }
}

TEST_F(Assembly, AnUnreachableExchangeLeavesTheShellWaitingWithOneWarning) {
  complete_setup(/*with_account=*/false);
  const std::string before = settings_file();
  // With no account in the settings, assembly has to ask the exchange, and this scripted failure
  // is the answer it gets.
  okx_.push_error(kelvro_brokers::TransportError::send("connection refused"));
  // Created after the setup, so that the capture covers the assembly alone.
  kelvro_testing::CapturingSink log;
  auto core = kelvro_shell::build_ready_core(dir_, deps());
  ASSERT_TRUE(core) << core.error();
  // An unreachable exchange counts as "not ready", not as an error: the shell can start and wait.
  // The warning checked below is what records the reason.
  EXPECT_FALSE(core->has_value());
  // The shell's own lines (the exchange client logs its failure itself).
  std::vector<kelvro_base::log::Record> records;
  // Keeps the records whose target begins with the shell's name, so the count of one below does
  // not depend on how much the exchange client logs.
  for (const auto& r : log.records()) {
    if (r.target.starts_with("kelvro_shell")) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kelvro_base::log::Level::Warn);
  EXPECT_EQ(records[0].target, "kelvro_shell::commands");
  EXPECT_EQ(records[0].message,
            "기존 OKX 계좌 정보를 확인하지 못해 설정 대기: HTTP 전송 오류: HTTP 전송 실패: "
            "connection refused");
  // Equal bytes show that no partial or guessed account was written after the failed query.
  EXPECT_EQ(settings_file(), before);
}

TEST_F(Assembly, AReachableExchangeNamesTheAccountThatIsThenBound) {
  complete_setup(/*with_account=*/false);
  // A single answer is queued, enough for the first assembly; the request count at the end shows
  // that the second did not need another.
  okx_.push_ok(kAccountConfig);
  auto core = kelvro_shell::build_ready_core(dir_, deps());
  ASSERT_TRUE(core) << core.error();
  ASSERT_TRUE(core->has_value());
  auto settings = kelvro_shell::load_settings(dir_);
  ASSERT_TRUE(settings && *settings);
  // The account read from the exchange is written back into settings.json, which is what spares
  // later assemblies the query.
  EXPECT_EQ((*settings)->okx_account, bound_account());
  // The rest of the settings is kept.
  EXPECT_EQ((*settings)->server_url, "https://signal.example");
  // The journal's file name is derived from the account, so its existence shows that the engine
  // was opened for the account just learned.
  EXPECT_TRUE(std::filesystem::exists(
      kelvro_core::Store::account_file_path(dir_ / "kelvro.db", bound_account())));
  // The account is bound: a second assembly asks the exchange nothing.
  core->reset();
  auto again = kelvro_shell::build_ready_core(dir_, deps());
  ASSERT_TRUE(again && again->has_value());
  // Still the one request of the first assembly.
  EXPECT_EQ(okx_.requests().size(), 1u);
}

TEST_F(Assembly, StoredCapAndStrategyFallBackWhenTheyAreNotUsable) {
  struct Case {
    std::optional<std::string> cap;
    std::optional<std::string> strategy;
    // Kept as text and parsed for the comparison; nullopt means that the engine runs without a
    // cap.
    std::optional<std::string> expected_cap;
    std::string expected_strategy;
  };
  // Cap and strategy fall back independently of the assembly's success: an unusable value is
  // dropped and the engine is still built. " 100 " is accepted as 100, while "Value_Tilt_K10"
  // misses the catalog because ids match by exact case and so yields the default strategy.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "composite_equal_k10"},
      {"250.5", "value_tilt_k10", "250.5", "value_tilt_k10"},
      {" 100 ", "momentum_only_k10", "100", "momentum_only_k10"},
      {"0", "", std::nullopt, "composite_equal_k10"},
      {"-5", "unknown_k10", std::nullopt, "composite_equal_k10"},
      {"lots", "Value_Tilt_K10", std::nullopt, "composite_equal_k10"},
      {"", "composite_equal_k10", std::nullopt, "composite_equal_k10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap.value_or("<none>") + " / " + c.strategy.value_or("<none>"));
    kelvro_testing::TempDir tmp("kelvro-assembly-case");
    dir_ = tmp.path();
    keyring_ = std::make_shared<RefusingKeyring>();
    // Supplies the keychain items; the settings it writes are replaced a few lines down by those
    // of the case.
    complete_setup();
    ShellSettings s = complete_settings();
    s.budget_cap_usdt = c.cap;
    s.strategy_id = c.strategy;
    write_settings(s);
    // Checked on the resolver alone first and then on the built engine, so a mismatch shows
    // whether the rule or its use in assembly is at fault.
    EXPECT_EQ(kelvro_shell::resolve_strategy_id(s), c.expected_strategy);
    auto core = kelvro_shell::build_ready_core(dir_, deps());
    ASSERT_TRUE(core) << core.error();
    ASSERT_TRUE(core->has_value());
    EXPECT_EQ((*core)->strategy_id(), c.expected_strategy);
    const auto cap = (*core)->budget_cap();
    // Presence is compared first, then the value as a decimal, so that the spelling of the stored
    // text plays no part in the result.
    EXPECT_EQ(cap.has_value(), c.expected_cap.has_value());
    if (cap && c.expected_cap) {
      EXPECT_EQ(*cap, *Decimal::parse(*c.expected_cap));
    }
  }
}

TEST_F(Assembly, TheRefresherIsAttachedOnlyWithAStoredRefreshToken) {
  complete_setup();
  // Builds the signal source alone. The setup has an access token but no refresh token, which is
  // enough for a source without the means to renew.
  auto without = kelvro_shell::build_http_source(dir_, deps());
  ASSERT_TRUE(without && without->has_value());
  EXPECT_FALSE((*without)->has_refresher());
  EXPECT_EQ((*without)->base_url(), "https://signal.example");
  EXPECT_EQ((*without)->strategy_id(), "composite_equal_k10");

  // An unreadable refresh token is treated like an absent one here: the source is still built,
  // merely without a refresher. An unreadable access token, by contrast, fails the assembly in the
  // test above.
  keyring_->get_refusals.emplace("subscription-refresh-token",
                                 refusal(KeyringError::Kind::Access, "locked"));
  auto unreadable = kelvro_shell::build_http_source(dir_, deps());
  ASSERT_TRUE(unreadable && unreadable->has_value());
  EXPECT_FALSE((*unreadable)->has_refresher());

  // The refusal has to go first; otherwise the item stored next would be there but could not be
  // read.
  keyring_->get_refusals.clear();
  ASSERT_TRUE(keyring_->inner.set("subscription-refresh-token", SecretString("r")));
  auto with = kelvro_shell::build_http_source(dir_, deps());
  ASSERT_TRUE(with && with->has_value());
  EXPECT_TRUE((*with)->has_refresher());
}

TEST_F(Assembly, RefreshedTokensArePersistedAsFarAsTheKeychainAllows) {
  struct Case {
    const char* name;
    // Refusal for the write of the access token; nullopt lets it through. The keychain kind, Store
    // or Access, decides which warning text is expected.
    std::optional<KeyringError> refuse_access;
    std::optional<KeyringError> refuse_refresh;
    bool corrupt_settings;
    // The complete list in order, so an extra warning fails the case just as a missing one does.
    std::vector<std::string> warnings;
    bool access_stored;
    bool refresh_stored;
    bool settings_switched;  // token_storage "keyring", token null
  };
  // The two tokens are saved independently: refusing one does not stop the other. The settings
  // switch to "keyring" only where the access token was stored and the file can be read, since
  // dropping the token from the file before then would lose it.
  const std::vector<Case> cases = {
      {"keychain accepts both", std::nullopt, std::nullopt, false, {}, true, true, true},
      {"access token refused",
       refusal(KeyringError::Kind::Store, "denied"),
       std::nullopt,
       false,
       {"갱신된 구독 토큰 저장 실패: 셸 설정 저장/조회 오류: 키체인 진입 실패: denied"},
       false,
       true,
       false},
      {"refresh token write refused",
       std::nullopt,
       refusal(KeyringError::Kind::Store, "denied"),
       false,
       {"refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): denied"},
       true,
       false,
       true},
      {"keychain unreachable for the refresh token",
       std::nullopt,
       refusal(KeyringError::Kind::Access, "no Secret Service"),
       false,
       {"갱신된 refresh 토큰 저장 실패: 셸 설정 저장/조회 오류: 키체인 진입 실패: no Secret "
        "Service"},
       true,
       false,
       true},
      {"settings unreadable",
       std::nullopt,
       std::nullopt,
       true,
       {"갱신된 구독 토큰 설정 저장 실패: 셸 설정 저장/조회 오류: settings.json 파싱 실패: …"},
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_testing::TempDir tmp("kelvro-assembly-case");
    dir_ = tmp.path();
    keyring_ = std::make_shared<RefusingKeyring>();
    ShellSettings s;
    s.server_url = "https://signal.example";
    // Begins with the token in the file, so that both the switch to "keyring" and the removal of
    // the old token are visible afterwards.
    s.token_storage = "file";
    s.token = SecretString("old-access");
    s.strategy_id = "value_tilt_k10";
    write_settings(s);
    // "[]" is valid JSON but not a settings object, so the failure lies in the shape of the
    // document and not in its syntax.
    if (c.corrupt_settings) write_file("[]");
    // Taken after the possible corruption: in that case the file has to stay exactly as corrupt as
    // it was, not be replaced with defaults.
    const std::string before = settings_file();
    // An old value is seeded so that a refused write can be told from a stored one: the item must
    // then still read "old-refresh". The access token has no earlier item, so its refusal shows as
    // absent.
    ASSERT_TRUE(keyring_->inner.set("subscription-refresh-token", SecretString("old-refresh")));
    if (c.refuse_access) keyring_->set_refusals.emplace("subscription-token", *c.refuse_access);
    if (c.refuse_refresh)
      keyring_->set_refusals.emplace("subscription-refresh-token", *c.refuse_refresh);

    kelvro_testing::CapturingSink log;
    // Called directly and without a result to check: the outcome shows only in the log, the
    // keychain and the settings file, which is what the rest of the loop inspects.
    kelvro_shell::persist_refreshed_tokens(
        *keyring_, dir_,
        kelvro_core::TokenPair{SecretString("new-access"), SecretString("new-refresh"), 3600});

    std::vector<std::string> warnings;
    for (const auto& r : log.records()) {
      EXPECT_EQ(r.level, kelvro_base::log::Level::Warn);
      EXPECT_EQ(r.target, "kelvro_shell::commands");
      warnings.push_back(r.message);
    }
    // An ASSERT rather than an EXPECT, because the loop below indexes both vectors by the same
    // position.
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      const std::string& want = c.warnings[i];
      if (want.ends_with("…"))
        EXPECT_EQ(warnings[i].rfind(want.substr(0, want.size() - 3), 0), 0u) << warnings[i];
      else
        EXPECT_EQ(warnings[i], want);
    }
    // Searches everything captured, not just the messages compared above, for either of the new
    // token values.
    EXPECT_EQ(log.all_text().find("new-access"), std::string::npos);
    EXPECT_EQ(log.all_text().find("new-refresh"), std::string::npos);
    EXPECT_EQ(keyring_->item("subscription-token"),
              c.access_stored ? std::optional<std::string>("new-access") : std::nullopt);
    EXPECT_EQ(keyring_->item("subscription-refresh-token"),
              c.refresh_stored ? "new-refresh" : "old-refresh");
    if (c.settings_switched) {
      auto after = kelvro_shell::load_settings(dir_);
      ASSERT_TRUE(after && *after);
      EXPECT_EQ((*after)->token_storage, "keyring");
      EXPECT_FALSE((*after)->token.has_value());
      // The strategy survives the switch, so the settings were updated in place and not written
      // anew from the tokens.
      EXPECT_EQ((*after)->strategy_id, "value_tilt_k10");
    } else {
      EXPECT_EQ(settings_file(), before);
    }
  }
}

TEST_F(Assembly, AFailedReassemblyKeepsThePreviousEngine) {
  complete_setup();
  CoreHandle handle;
  ASSERT_TRUE(kelvro_shell::reassemble(handle, dir_, deps()));
  // Kept beyond the guard for its address alone; it is compared later and not dereferenced without
  // the lock.
  kelvro_core::KelvroCore* first = nullptr;
  {
    // The block ends the guard's life before the next reassembly, which needs the handle for
    // itself.
    auto guard = handle.lock();
    ASSERT_TRUE(guard);
    first = guard->core();
    ASSERT_NE(first, nullptr);
  }

  struct Case {
    const char* name;
    std::function<void(Assembly&)> arrange;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"corrupt settings", [](Assembly& t) { t.write_file("{\"server_url\": 1}"); },
       "셸 설정 저장/조회 오류: settings.json 파싱 실패: "},
      {"corrupt key record",
       [](Assembly& t) { ASSERT_TRUE(t.keyring_->inner.set("okx-api-key", SecretString("{}"))); },
       "키 등록/폐기 오류: 키체인 저장 데이터 형식 오류"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved before the case damages anything, so that the file can be put back byte for byte
    // afterwards.
    const std::string settings = settings_file();
    c.arrange(*this);
    auto again = kelvro_shell::reassemble(handle, dir_, deps());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display().rfind(c.prefix, 0), 0u) << again.error();
    auto guard = handle.lock();
    ASSERT_TRUE(guard);
    // The same address means the old engine was not dropped before the new one was known to be
    // good. A corrupt setup therefore costs the user the update, not the running engine.
    EXPECT_EQ(guard->core(), first);
    // Mend it for the next case.
    write_file(settings);
    // Both the file and the key record are restored whichever case ran; the guard of this
    // iteration is released at its end, before the next reassembly.
    ASSERT_TRUE(keyring_->inner.set("okx-api-key", SecretString(kKeyRecord)));
  }

  // A good reassembly replaces the engine on the same journal.
  ASSERT_TRUE(kelvro_shell::reassemble(handle, dir_, deps()));
  {
    auto guard = handle.lock();
    ASSERT_TRUE(guard);
    ASSERT_NE(guard->core(), nullptr);
    // Tests the journal's engine lock and not the pointer: a new engine may be allocated at the
    // address of the old one, so an unequal address could not be relied on.
    EXPECT_TRUE(guard->core()->store().holds_engine_lock());
  }
  // One that finds the setup incomplete leaves the handle empty.
  ASSERT_TRUE(keyring_->inner.remove("okx-api-key"));
  // Succeeds although no engine results. In contrast to the failures above, a missing key is a
  // legitimate state, and keeping the old engine would let it trade with a key that has been
  // removed.
  ASSERT_TRUE(kelvro_shell::reassemble(handle, dir_, deps()));
  auto guard = handle.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->core(), nullptr);
  EXPECT_FALSE(guard->runtime().configured());
}

TEST_F(Assembly, DiscardingTheKeyRemovesItAndDropsTheEngine) {
  complete_setup();
  CoreHandle handle;
  ASSERT_TRUE(kelvro_shell::reassemble(handle, dir_, deps()));
  // Compared at the end of the test to show that discarding the key leaves the settings file
  // alone.
  const std::string settings = settings_file();

  // A keychain that cannot delete the item changes nothing.
  struct Refusing final : kelvro_platform::KeyringStore {
    // Setting and reading are stubs needed to make the type complete; the refusal to delete is
    // what this keychain is for. RefusingKeyring passes every remove on, so it cannot play this
    // part.
    kelvro_base::Status<KeyringError> set(std::string_view, const SecretString&) override {
      return {};
    }
    kelvro_base::Result<std::optional<SecretString>, KeyringError> get(std::string_view) override {
      return std::optional<SecretString>();
    }
    kelvro_base::Result<bool, KeyringError> remove(std::string_view) override {
      return kelvro_base::fail(refusal(KeyringError::Kind::Delete, "locked"));
    }
  } refusing;
  // The handle holds the engine built from keyring_, while the deletion is attempted on the other
  // keychain. What matters is the order inside: deletion has to succeed before the engine is
  // dropped.
  auto refused = kelvro_shell::discard_api_key(refusing, handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ShellError::Kind::Key);
  EXPECT_NE(refused.error().display().find("키체인 삭제 실패"), std::string::npos)
      << refused.error();
  // The guard is a temporary that ends with this statement, so the calls below find the handle
  // free.
  ASSERT_NE(handle.lock()->core(), nullptr) << "the engine stays";

  // Twice: the second finds nothing to delete and still succeeds.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(kelvro_shell::discard_api_key(*keyring_, handle));
    EXPECT_EQ(keyring_->item("okx-api-key"), std::nullopt);
    // Declared inside the loop so that it is released before the second round discards again.
    auto guard = handle.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->core(), nullptr);
    EXPECT_FALSE(guard->runtime().configured());
  }
  EXPECT_EQ(settings_file(), settings) << "the bound account stays in the settings";
}

// Sets XDG_DATA_HOME for the life of the object (this test's thread is the
// only one then).
class DataHomeGuard {
 public:
  explicit DataHomeGuard(const std::filesystem::path& dir) {
    // The value is copied into a string at once, because the pointer from getenv may be
    // invalidated by the setenv that follows.
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  // Restores the earlier value or removes the variable, so a variable that was not set does not
  // come back as an empty one.
  ~DataHomeGuard() {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

 private:
  // nullopt records that the variable was not set before.
  std::optional<std::string> saved_;
};

TEST_F(Assembly, AtStartTheProfilesDirectoryIsAssembledOrLeftUnconfigured) {
  // Declared after the fixture's members exist and destroyed before them, so the variable points
  // at dir_ for the whole test and no longer.
  DataHomeGuard home(dir_);
  // Overriding the exchange address alone is enough to select a profile of its own, whose
  // directory name ends in "-custom" below. That keeps such a run away from the normal
  // installation's data.
  auto config = kelvro_shell::resolve_config([](std::string_view name) {
    return name == "KELVRO_OKX_URL" ? std::optional<std::string>("http://127.0.0.1:9")
                                    : std::nullopt;
  });
  ASSERT_TRUE(config);
  const auto profile_dir = dir_ / "io.kelvro.Kelvro-custom";

  // A fresh installation: nothing set up yet, not an error.
  auto fresh = kelvro_shell::open_shell_core(*config, deps());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->configured());
  // Opening creates the directory even though there is nothing to assemble, so that the first
  // settings have a place to go.
  EXPECT_TRUE(std::filesystem::is_directory(profile_dir));

  // A complete setup in that directory gives the engine.
  const auto saved_dir = dir_;
  // The fixture's helpers write to dir_, so it points at the profile directory while they run and
  // is then set back.
  dir_ = profile_dir;
  complete_setup();
  dir_ = saved_dir;
  auto ready = kelvro_shell::open_shell_core(*config, deps());
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(ready->configured());
  ready = kelvro_shell::ShellRuntime();  // lets go of the journal

  // A corrupt settings file is the start's error.
  std::ofstream(profile_dir / "settings.json", std::ios::binary) << "null";
  // Unlike the fresh start above, a file that exists but cannot be understood is an error:
  // treating it as "not set up" would hide the user's settings behind an empty setup.
  auto broken = kelvro_shell::open_shell_core(*config, deps());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ShellError::Kind::Settings);
}

// ---- the two readers of the engine's inputs ----

// The command line's environment, as a lookup over a fixed table.
kelvro_shell::EnvironmentLookup environment_of(const std::map<std::string, std::string>& vars) {
  // The lambda owns a copy of the table, so the pointers it returns stay valid for as long as the
  // lookup object lives, even if the caller's map changes. A name not in the table gives null, as
  // getenv does.
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Complete and shared; the test that removes or blanks variables works on its own copy.
const std::map<std::string, std::string> kFlagEnvironment = {{"KELVRO_SIGNAL_TOKEN", "access"},
                                                             {"OKX_API_KEY", "k"},
                                                             {"OKX_API_SECRET", "s"},
                                                             {"OKX_API_PASSPHRASE", "p"}};

// A valid set of flags that mirrors the fixture's complete setup: same server, strategy and cap,
// and the test signing key given as hexadecimal text. The comparison below depends on these values
// agreeing.
kelvro_shell::EngineFlags flags_for(const std::filesystem::path& dir) {
  kelvro_shell::EngineFlags flags;
  flags.data_dir = dir.string();
  flags.signal_url = "https://signal.example";
  flags.strategy = "value_tilt_k10";
  flags.pubkey_hex = kelvro_base::to_hex(kelvro_testing::signing_key().public_key);
  flags.okx_url = "http://127.0.0.1:9";
  flags.budget_cap = *Decimal::parse("250.5");
  return flags;
}

// The same setup given once as settings and keychain items and once as
// flags and environment gives the same inputs; only the account differs,
// which the command line always asks of the exchange and binds nowhere else.
TEST_F(Assembly, TheFlagReaderFillsTheSameInputsAsTheSettingsReader) {
  complete_setup();
  // Replaces the settings just written with ones that name a cap and a strategy. Both differ from
  // the defaults, so equal results cannot come from two readers that each fell back.
  ShellSettings s = complete_settings();
  s.budget_cap_usdt = "250.5";
  s.strategy_id = "value_tilt_k10";
  write_settings(s);
  auto from_settings = kelvro_shell::read_engine_inputs(dir_, deps());
  ASSERT_TRUE(from_settings) << from_settings.error();
  // The settings reader has an optional inside its result, as a setup can be incomplete; the flag
  // reader has none, because anything missing there is an error. Hence the two dereferences below
  // against one.
  ASSERT_TRUE(from_settings->has_value());
  auto from_flags =
      kelvro_shell::engine_inputs_from_flags(flags_for(dir_), environment_of(kFlagEnvironment));
  ASSERT_TRUE(from_flags) << from_flags.error().text;

  const kelvro_shell::EngineInputs& a = **from_settings;
  const kelvro_shell::EngineInputs& b = *from_flags;
  EXPECT_EQ(a.data_dir, b.data_dir);
  EXPECT_EQ(a.strategy_id, "value_tilt_k10");
  EXPECT_EQ(a.strategy_id, b.strategy_id);
  EXPECT_EQ(a.artifact_key, b.artifact_key);
  EXPECT_EQ(a.budget_cap, b.budget_cap);
  EXPECT_EQ(a.credentials.api_key.expose(), b.credentials.api_key.expose());
  EXPECT_EQ(a.credentials.secret.expose(), b.credentials.secret.expose());
  EXPECT_EQ(a.credentials.passphrase.expose(), b.credentials.passphrase.expose());
  // Source and transport are objects of their own on either side, so only their presence can be
  // compared.
  ASSERT_TRUE(a.source && b.source);
  EXPECT_TRUE(a.transport && b.transport);
  EXPECT_EQ(a.account, bound_account());
  // The settings reader asks for the account to be bound, since it has settings to write it to;
  // the flag reader leaves the account empty and binds nothing.
  EXPECT_TRUE(a.bind_account);
  EXPECT_EQ(b.account, std::nullopt);
  EXPECT_FALSE(b.bind_account);
}

TEST(EngineFlags, WhatIsMissingOrUnsafeIsAUsageProblem) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise valid set of flags and environment, so the expected
    // message can be put down to that change.
    std::function<void(kelvro_shell::EngineFlags&, std::map<std::string, std::string>&)> arrange;
    std::string expected;
  };
  // The "plain http" case differs from flags_for in the host alone: the loopback address used
  // there is accepted by the previous test. The credentials are reported as a group, so one
  // missing secret names all three variables.
  const std::vector<Case> cases = {
      {"no data directory", [](auto& f, auto&) { f.data_dir.clear(); }, "--data-dir is required"},
      {"strategy with a dash", [](auto& f, auto&) { f.strategy = "value-tilt"; },
       "--strategy must be ASCII letters, digits and _"},
      {"short key", [](auto& f, auto&) { f.pubkey_hex = "abcd"; },
       "--pubkey needs 64 hexadecimal digits"},
      {"plain http elsewhere", [](auto& f, auto&) { f.okx_url = "http://192.0.2.1"; },
       "--okx-url must be https:// (http:// only on this machine)"},
      {"no signal token", [](auto&, auto& env) { env.erase("KELVRO_SIGNAL_TOKEN"); },
       "KELVRO_SIGNAL_TOKEN is not set"},
      {"an empty secret counts as unset", [](auto&, auto& env) { env["OKX_API_SECRET"] = ""; },
       "OKX_API_KEY, OKX_API_SECRET and OKX_API_PASSPHRASE must all be set"},
  };
  kelvro_testing::TempDir tmp("kelvro-engine-flags");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvro_shell::EngineFlags flags = flags_for(tmp.path());
    // A copy per case, so that a variable erased by one case is present again in the next.
    std::map<std::string, std::string> env = kFlagEnvironment;
    c.arrange(flags, env);
    auto inputs = kelvro_shell::engine_inputs_from_flags(flags, environment_of(env));
    ASSERT_FALSE(inputs);
    // The flag separates a mistake in how the command was called from other failures, so it is
    // checked along with the text.
    EXPECT_TRUE(inputs.error().usage);
    EXPECT_EQ(inputs.error().text, c.expected);
  }
}

TEST(CoreHandleLock, AHolderThatThrewPoisonsItForCommands) {
  CoreHandle handle;
  {
    auto busy = handle.lock();
    ASSERT_TRUE(busy);
    // Contention is tried from a second thread, since it is another thread that meets a busy
    // handle in use. The join comes before `busy` goes out of scope, so the lock is certainly held
    // during the attempt.
    std::thread other([&] {
      auto tried = handle.try_lock();
      ASSERT_TRUE(tried);
      // Busy is not an error: the result succeeds and holds no guard. Once poisoned, the same call
      // fails instead, as checked below.
      EXPECT_FALSE(tried->has_value());
    });
    other.join();
  }
  // The exception unwinds the guard, which is what poisons the handle. It is caught inside the
  // thread because one that escaped a thread function would terminate the program.
  std::thread thrower([&] {
    try {
      auto guard = handle.lock();
      ASSERT_TRUE(guard);
      throw std::runtime_error("bug while holding the engine");
    } catch (const std::runtime_error&) {
    }
  });
  thrower.join();
  EXPECT_TRUE(handle.poisoned());
  // Returns at once with an error instead of blocking, which shows that poisoning is a mark on the
  // handle and not a lock left held.
  auto locked = handle.lock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "코어 잠금 실패(상태 경합)");
  auto tried = handle.try_lock();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), ShellError::lock_poisoned());
  // The lock itself was released, and the scheduler may take it over.
  auto taken = handle.lock_taking_over();
  // Returns a guard directly, not a result, so the poisoned state does not stop this caller. No
  // engine was ever put into this handle, so the runtime it finds is unconfigured.
  EXPECT_FALSE(taken.runtime().configured());
}

// Takes and releases the lock in its destructor, as cleanup code that runs
// while another exception unwinds the stack would.
struct LocksOnTheWayOut {
  CoreHandle& handle;
  // Runs while the stack is being unwound, so std::uncaught_exceptions() is already 1 when the
  // guard is made and still 1 when it is released.
  ~LocksOnTheWayOut() {
    auto guard = handle.lock();
    EXPECT_TRUE(guard);
  }
};

TEST(CoreHandleLock, ALockReleasedNormallyDuringUnwindingDoesNotPoison) {
  CoreHandle handle;
  try {
    // A guard that merely asked whether an exception is in flight would poison the handle here.
    // What has to count is an exception that began during the guard's own life.
    LocksOnTheWayOut cleanup{handle};
    throw std::runtime_error("unrelated to the engine");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(handle.poisoned());
  // Locking again succeeds, so the destructor's guard was released as well as leaving no poison
  // behind.
  EXPECT_TRUE(handle.lock());
}

TEST(BasePubkey, OnlyAValidCurvePointIsAKey) {
  EXPECT_TRUE(kelvro_shell::base_pubkey(kelvro_testing::signing_key().public_key));
  kelvro_shell::PublicKeyBytes zero{};
  kelvro_shell::PublicKeyBytes not_on_curve{};
  not_on_curve.fill(0xff);
  for (const auto& bytes : {zero, not_on_curve}) {
    auto key = kelvro_shell::base_pubkey(bytes);
    ASSERT_FALSE(key);
    // Compares the beginning that the shell adds; what follows the colon is left open.
    EXPECT_EQ(key.error().display().rfind("셸 초기화 실패: base 공개키 파싱 실패: ", 0), 0u);
  }
}

// The whole road against both simulators: settings and keychain as the
// application leaves them after sign-in and key registration, the account
// read from the exchange, a cycle that trades, and a token renewed on the
// way and persisted.
TEST(AssemblyWithSimulators, AssemblesAnEngineThatRunsACycle) {
  kelvro_signal_sim::SimOptions opts;
  // The simulator starts without content of its own, so the artifact published below is the one
  // the cycle should find.
  opts.populate = false;
  auto signal = kelvro_signal_sim::SignalSim::start(opts);
  ASSERT_TRUE(signal) << signal.error();
  // Dated today so that the cycle treats it as in effect, with two weights of 0.5 that add up to
  // 1. The returned hash is compared with the cycle's report at the end.
  const auto published = (*signal)->publish(
      "value_tilt_k10", kelvro_signal_sim::effective_today({{"AAPL", "0.5"}, {"MSFT", "0.5"}}));

  kelvro_okx_sim::OkxSim okx;
  // The balance is ten times the cap of 1000 set below, so there is cash enough for the trades and
  // the cap is the tighter limit.
  okx.set_balance("USDT", *Decimal::parse("10000"));
  okx.add_stock_token({"AAPL", *Decimal::parse("100"), *Decimal::parse("100")});
  okx.add_stock_token({"MSFT", *Decimal::parse("200"), *Decimal::parse("200")});
  ASSERT_TRUE(okx.start());

  kelvro_testing::TempDir tmp("kelvro-assembly-sims");
  const auto dir = tmp.path();
  auto keyring = std::make_shared<MemoryKeyring>();
  const auto tokens = (*signal)->issue_tokens();
  ASSERT_TRUE(keyring->set("subscription-token", SecretString(tokens.access_token)));
  ASSERT_TRUE(keyring->set("subscription-refresh-token", SecretString(tokens.refresh_token)));
  // Goes through the application's own writer, so this also checks that the record it stores is
  // one the assembly can read.
  ASSERT_TRUE(kelvro_shell::store_credentials(*keyring, "okx-api-key", okx.api_credentials()));
  ShellSettings s;
  // The trailing slash is deliberate: the requests of the cycle have to work with a server address
  // written this way. The HTTPS test below uses the address without it.
  s.server_url = (*signal)->url() + "/";
  s.token_storage = "keyring";
  s.strategy_id = "value_tilt_k10";
  s.budget_cap_usdt = "1000";
  ASSERT_TRUE(kelvro_shell::save_settings(dir, s));

  auto config =
      kelvro_shell::resolve_config([&](std::string_view name) -> std::optional<std::string> {
        if (name == "KELVRO_OKX_URL") return okx.url();
        if (name == "KELVRO_ARTIFACT_PUBKEY") return (*signal)->public_key_hex();
        return std::nullopt;
      });
  ASSERT_TRUE(config) << config.error();
  // Starts from the real dependencies and swaps two: an in-memory keychain in place of the
  // system's, and zero waiting times. The HTTP client and the transport remain the ones used in
  // production.
  AssemblyDeps deps = kelvro_shell::production_deps(*config);
  deps.keyring = keyring;
  deps.okx_timings = kelvro_brokers::OkxTimings::zero();

  CoreHandle handle;
  ASSERT_TRUE(kelvro_shell::reassemble(handle, dir, deps));
  auto settings = kelvro_shell::load_settings(dir);
  ASSERT_TRUE(settings && *settings);
  // No account was written to the settings above, so this value was read from the simulator, whose
  // account has to match bound_account().
  EXPECT_EQ((*settings)->okx_account, bound_account());

  // The access token has run out: the source renews it on its first request.
  (*signal)->revoke_access_token(tokens.access_token);

  // Held to the end of the test: the engine pointer taken from it is valid only while the handle
  // cannot be reassembled.
  auto guard = handle.lock();
  ASSERT_TRUE(guard);
  kelvro_core::KelvroCore* core = guard->core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->strategy_id(), "value_tilt_k10");
  auto report = core->run_cycle(std::chrono::system_clock::now());
  ASSERT_TRUE(report) << report.error().display();
  // Executed already implies that the renewal worked, as the artifact could not be fetched with
  // the revoked token. The source's error is printed with a failure because that is the likeliest
  // cause.
  EXPECT_EQ(report->outcome.kind, kelvro_core::PollOutcome::Kind::Executed)
      << report->outcome.message << report->outcome.source_error.display();
  EXPECT_EQ(report->outcome.hash, published.hash);
  EXPECT_FALSE(okx.orders().empty());

  auto access = keyring->get("subscription-token");
  ASSERT_TRUE(access && *access);
  // The stored token has to be a different one, and the next check asks the simulator whether it
  // accepts it; a changed but useless value would pass the first check alone.
  EXPECT_NE((*access)->expose(), tokens.access_token);
  EXPECT_TRUE((*signal)->access_token_valid(std::string((*access)->expose())));
  auto refresh = keyring->get("subscription-refresh-token");
  ASSERT_TRUE(refresh && *refresh);
  // The refresh token is checked for validity, not for difference, so the test holds whether or
  // not renewal hands out a new one.
  EXPECT_TRUE((*signal)->refresh_token_valid(std::string((*refresh)->expose())));

  okx.stop();
  (*signal)->stop();
}

// The profile's CA file makes the overridden endpoints reachable over https
// with a certificate of their own; the whole cycle runs over it.
TEST(AssemblyWithSimulators, TheProfilesCaFileCarriesACycleOverHttps) {
  // The certificates are made by an external program, so a machine without it skips the test
  // rather than failing it.
  if (!kelvro_testing::test_tls_available()) GTEST_SKIP() << "no openssl program";
  kelvro_testing::TempDir certs("kelvro-assembly-tls");
  auto tls = kelvro_testing::make_test_tls(certs.path());
  ASSERT_TRUE(tls) << tls.error();

  kelvro_signal_sim::SimOptions opts;
  opts.populate = false;
  // Both simulators present the same server certificate, so a single CA file has to vouch for both
  // endpoints.
  opts.tls_cert = tls->server_cert;
  opts.tls_key = tls->server_key;
  auto signal = kelvro_signal_sim::SignalSim::start(opts);
  ASSERT_TRUE(signal) << signal.error();
  (*signal)->publish("value_tilt_k10",
                     kelvro_signal_sim::effective_today({{"AAPL", "0.5"}, {"MSFT", "0.5"}}));

  kelvro_okx_sim::OkxSim okx;
  okx.set_balance("USDT", *Decimal::parse("10000"));
  okx.add_stock_token({"AAPL", *Decimal::parse("100"), *Decimal::parse("100")});
  okx.add_stock_token({"MSFT", *Decimal::parse("200"), *Decimal::parse("200")});
  ASSERT_TRUE(okx.use_tls(tls->server_cert, tls->server_key));
  ASSERT_TRUE(okx.start());

  kelvro_testing::TempDir tmp("kelvro-assembly-sims");
  const auto dir = tmp.path();
  auto keyring = std::make_shared<MemoryKeyring>();
  // Only the access token is stored this time; renewal is covered by the previous test, and this
  // one is about the connection.
  const auto tokens = (*signal)->issue_tokens();
  ASSERT_TRUE(keyring->set("subscription-token", SecretString(tokens.access_token)));
  ASSERT_TRUE(kelvro_shell::store_credentials(*keyring, "okx-api-key", okx.api_credentials()));
  ShellSettings s;
  s.server_url = (*signal)->url();
  s.token_storage = "keyring";
  s.strategy_id = "value_tilt_k10";
  s.budget_cap_usdt = "1000";
  ASSERT_TRUE(kelvro_shell::save_settings(dir, s));

  // The two configurations differ in the CA file alone, so a different outcome can be put down to
  // it.
  auto config_with = [&](bool ca_file) {
    return kelvro_shell::resolve_config([&](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVRO_OKX_URL") return okx.url();
      if (name == "KELVRO_SIGNAL_URL") return (*signal)->url();
      if (name == "KELVRO_ARTIFACT_PUBKEY") return (*signal)->public_key_hex();
      if (name == "KELVRO_CA_FILE" && ca_file) return tls->ca_cert.string();
      return std::nullopt;
    });
  };

  // Without the file the exchange's certificate is not trusted.
  auto without = config_with(false);
  ASSERT_TRUE(without) << without.error();
  auto untrusting = kelvro_shell::production_deps(*without).okx_transport();
  // Creating the transport succeeds without the file; the missing trust shows only when a
  // connection is made.
  ASSERT_TRUE(untrusting);
  kelvro_brokers::SignedRequest time_request;
  time_request.path = "/api/v5/public/time";
  EXPECT_FALSE((*untrusting)->send(time_request));
  // The refusal happens during the handshake, so the simulator has seen no request at all and
  // nothing of it was sent in clear.
  EXPECT_TRUE(okx.requests().empty());

  auto config = config_with(true);
  ASSERT_TRUE(config) << config.error();
  AssemblyDeps deps = kelvro_shell::production_deps(*config);
  deps.keyring = keyring;
  deps.okx_timings = kelvro_brokers::OkxTimings::zero();
  CoreHandle handle;
  // With no account in the settings, assembly already has to query the exchange, so it succeeds
  // only if the CA file is in effect for that connection.
  ASSERT_TRUE(kelvro_shell::reassemble(handle, dir, deps));
  auto guard = handle.lock();
  ASSERT_TRUE(guard);
  kelvro_core::KelvroCore* core = guard->core();
  ASSERT_NE(core, nullptr);
  auto report = core->run_cycle(std::chrono::system_clock::now());
  ASSERT_TRUE(report) << report.error().display();
  // One executed cycle exercises both endpoints: the artifact comes from the signal server and the
  // orders go to the exchange.
  EXPECT_EQ(report->outcome.kind, kelvro_core::PollOutcome::Kind::Executed)
      << report->outcome.message << report->outcome.source_error.display();
  EXPECT_FALSE(okx.orders().empty());
  EXPECT_GT(okx.tls_handshakes(), 0u);

  okx.stop();
  (*signal)->stop();
}

}  // namespace
