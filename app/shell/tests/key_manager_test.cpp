// Key registration against the simulated exchange on loopback: which keys
// are kept, which are refused and with what text, and that nothing reaches
// the keychain or the log that should not.
#include "app/shell/src/key_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/src/error.hpp"
#include "base/src/log.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/log_capture.hpp"

namespace {

using kelvro_base::SecretString;
using kelvro_brokers::KeyringError;
using kelvro_okx_sim::Fault;
using kelvro_okx_sim::FaultRule;
using kelvro_okx_sim::KeyInfo;
using kelvro_okx_sim::OkxSim;
using kelvro_platform::MemoryKeyring;
using kelvro_shell::KeyManager;
using kelvro_shell::ShellError;

// The scripted faults below are tied to this path, so they strike the account read that
// registration makes.
constexpr const char* kConfigPath = "/api/v5/account/config";

// A keychain that refuses every write.
class RefusingKeyring final : public kelvro_platform::KeyringStore {
 public:
  // Fails without touching the inner store, so a record put there beforehand must still be
  // readable after a refused registration.
  kelvro_base::Status<KeyringError> set(std::string_view, const SecretString&) override {
    return kelvro_base::fail(
        kelvro_platform::keyring_error(KeyringError::Kind::Store, "daemon said no"));
  }
  kelvro_base::Result<std::optional<SecretString>, KeyringError> get(
      std::string_view reference) override {
    return inner.get(reference);
  }
  kelvro_base::Result<bool, KeyringError> remove(std::string_view reference) override {
    return inner.remove(reference);
  }
  // Public so that a test can seed and read records directly, past the refusing set. Removal does
  // reach this store, which means code that deleted the old record before writing the new one
  // would be noticed.
  MemoryKeyring inner;
};

// A started simulator with one known key. Each test, or table row, makes its own, so key settings
// and scripted faults do not carry over.
struct Exchange {
  OkxSim sim{{"key-K-1234", "secret-S-5678", "pass-P-90"}};
  // Throws because a fatal gtest assertion cannot be used in a constructor. The exception fails
  // the test before anything asks for the URL.
  Exchange() {
    if (!sim.start()) throw std::runtime_error("simulator did not start");
  }
  // Builds a manager that talks to this simulator. The keyring is shared, so the caller's own
  // pointer can still inspect the store once a temporary manager is gone.
  KeyManager manager(std::shared_ptr<kelvro_platform::KeyringStore> keyring) {
    auto transport = kelvro_brokers::NetTransport::with_base_url(sim.url());
    if (!transport) throw std::runtime_error("transport");
    return KeyManager(std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)),
                      std::move(keyring));
  }
};

// Compared byte for byte: no spaces, and the members in the order api_key, passphrase, secret. The
// values are those given to the simulator in Exchange and have to change together with them.
constexpr const char* kRecord =
    R"({"api_key":"key-K-1234","passphrase":"pass-P-90","secret":"secret-S-5678"})";

// Turns both a failed read and an absent entry into nullopt, and exposes a present record as plain
// text for comparison with kRecord.
std::optional<std::string> stored(MemoryKeyring& keyring) {
  // The result wraps an optional, so two checks are needed before the secret is reached: the read
  // succeeded, and an entry exists.
  auto got = keyring.get("okx-api-key");
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->expose());
}

// The lines of the registration itself (the client logs its requests too).
std::vector<kelvro_base::log::Record> key_lines(const kelvro_testing::CapturingSink& log) {
  std::vector<kelvro_base::log::Record> out;
  for (auto& r : log.records())
    if (r.target == "kelvro_brokers::keys") out.push_back(r);
  return out;
}

// The exchange's key secrets never appear in a text.
void expect_no_secret(const std::string& text) {
  // These strings must match the credentials in Exchange. If they drift apart, the search finds
  // nothing and the check no longer proves anything.
  for (const char* s : {"key-K-1234", "secret-S-5678", "pass-P-90"})
    EXPECT_EQ(text.find(s), std::string::npos) << text;
}

TEST(KeyRegistration, PermissionsDecideWhetherTheKeyIsKept) {
  struct Case {
    std::string perm;
    std::optional<std::string> refusal;  // none: registered
  };
  // The permission text is split at commas, trimmed and stripped of blank entries, then matched
  // without regard to case and inside longer names. So "Spot_Trade" counts as trade, and "
  // read_only , " is reported as perm=read_only. The refusal keeps the exchange's own spelling, as
  // in perm=trade,WITHDRAW.
  const std::vector<Case> cases = {
      {"read_only,trade", std::nullopt},
      {"trade", std::nullopt},
      {"TRADE", std::nullopt},
      {"Read_Only , Spot_Trade", std::nullopt},
      {"read_only", "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)"},
      {" read_only , ", "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)"},
      {"read_only, withdraw,trade",
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade)"},
      {"trade,WITHDRAW",
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=trade,WITHDRAW)"},
      // Withdrawal is checked first: a key that may only withdraw is refused as
      // a withdrawal key, not as a read-only one.
      {"read_only,withdraw",
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw)"},
      {"withdraw_trade",
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=withdraw_trade)"},
      {" , ,, ", "거래소 응답 형식 오류: perm 비어 있음"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    Exchange ex;
    KeyInfo info;
    info.perm = c.perm;
    // Has to come before register_key, which reads the permissions back from the exchange to
    // decide.
    ex.sim.set_key_info(info);
    auto keyring = std::make_shared<MemoryKeyring>();
    kelvro_testing::CapturingSink log;
    auto report = ex.manager(keyring).register_key("okx-api-key", ex.sim.api_credentials());
    if (!c.refusal) {
      // Stops the test before the report is dereferenced, since a failed result holds no account.
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ(report->account_id, "44700000001");
      EXPECT_EQ(stored(*keyring), kRecord);
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().display(), *c.refusal);
      // The shell error only puts its own prefix before the manager's text, so the reason reaches
      // the user whole.
      EXPECT_EQ(ShellError::from(report.error()).display(), "키 등록/폐기 오류: " + *c.refusal);
      // A refused key leaves neither a record nor a registration line behind.
      EXPECT_EQ(stored(*keyring), std::nullopt);
      EXPECT_TRUE(key_lines(log).empty());
    }
    // Covers the whole log on both branches, including what the HTTP client wrote about its
    // requests.
    expect_no_secret(log.all_text());
  }
}

TEST(KeyRegistration, ReportsTheAccountAndLogsWithoutTheKey) {
  struct Case {
    std::optional<std::string> acct_id;
    std::string expected_account;
  };
  // Without an acctId the account falls back to the simulator's default number; with one,
  // "acct-77" is reported instead.
  for (const Case& c : {Case{std::nullopt, "44700000001"}, Case{"acct-77", "acct-77"}}) {
    Exchange ex;
    KeyInfo info;
    info.acct_id = c.acct_id;
    // The space after the comma is deliberate: the report must hold two trimmed names, and the log
    // must join them again as "read_only,trade".
    info.perm = "read_only, trade";
    info.type = "2";
    ex.sim.set_key_info(info);
    auto keyring = std::make_shared<MemoryKeyring>();
    kelvro_testing::CapturingSink log;
    auto report = ex.manager(keyring).register_key("okx-api-key", ex.sim.api_credentials());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->account_id, c.expected_account);
    EXPECT_EQ(report->account_type, "2");
    EXPECT_EQ(report->perms, (std::vector<std::string>{"read_only", "trade"}));

    const auto records = key_lines(log);
    // Fatal, because the lines below index the first record and an empty vector has none.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kelvro_base::log::Level::Info);
    EXPECT_EQ(records[0].target, "kelvro_brokers::keys");
    EXPECT_EQ(records[0].message, "키 등록 완료 — 권한 되읽기 통과");
    EXPECT_EQ(records[0].field("keyring_ref"), "okx-api-key");
    EXPECT_EQ(records[0].field("account"), c.expected_account);
    EXPECT_EQ(records[0].field("perms"), "read_only,trade");
    expect_no_secret(log.all_text());
  }
}

TEST(KeyRegistration, RegisteringAgainReplacesTheRecord) {
  Exchange ex;
  auto keyring = std::make_shared<MemoryKeyring>();
  // The old text is not even valid JSON, so success shows that registration overwrites the entry
  // without having to understand it.
  ASSERT_TRUE(keyring->set("okx-api-key", SecretString("old record")));
  auto manager = ex.manager(keyring);
  ASSERT_TRUE(manager.register_key("okx-api-key", ex.sim.api_credentials()));
  ASSERT_TRUE(manager.register_key("okx-api-key", ex.sim.api_credentials()));
  EXPECT_EQ(stored(*keyring), kRecord);
}

TEST(KeyRegistration, ExchangeRefusalsArriveThroughTheKeyError) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool wrong_secret;
    std::string starts_with;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"IP not on the allow-list", Fault::ip_refused(), false, "거래소 응답 HTTP 401: ", "50110"},
      {"exchange code with status 200", Fault::api_code("50113", "Invalid Sign"), false,
       "거래소 API 오류 code=50113: Invalid Sign", ""},
      {"server error", Fault::status_code(503), false, "거래소 응답 HTTP 503: ", ""},
      {"answer that is not JSON", Fault::malformed_json(), false, "거래소 응답 형식 오류: ", ""},
      {"no data", Fault::raw(200, R"({"code":"0","msg":"","data":[]})"), false,
       "거래소 응답 형식 오류: account/config data 비어 있음", ""},
      {"neither acctId nor uid",
       Fault::raw(200, R"({"code":"0","msg":"","data":[{"type":"1","perm":"trade"}]})"), false,
       "거래소 응답 형식 오류: uid 필드 없음", ""},
      {"no type", Fault::raw(200, R"({"code":"0","msg":"","data":[{"uid":"1","perm":"trade"}]})"),
       false, "거래소 응답 형식 오류: type 필드 없음", ""},
      {"wrong secret", std::nullopt, true, "거래소 응답 HTTP 401: ", "50113"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex;
    // Scripted before the manager runs so that its account read meets the fault. The wrong-secret
    // row scripts nothing and is refused by the simulator's own check.
    if (c.fault) ex.sim.script_fault(FaultRule{"GET", kConfigPath, 1, *c.fault});
    auto keyring = std::make_shared<MemoryKeyring>();
    kelvro_brokers::ApiCredentials credentials = ex.sim.api_credentials();
    // Key and passphrase stay right, so the signature is what fails, which the exchange reports as
    // 50113.
    if (c.wrong_secret) credentials.secret = SecretString("not-the-secret");
    auto report = ex.manager(keyring).register_key("okx-api-key", std::move(credentials));
    ASSERT_FALSE(report);
    const std::string shown = ShellError::from(report.error()).display();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(shown.rfind("키 등록/폐기 오류: " + c.starts_with, 0), 0u) << shown;
    EXPECT_NE(shown.find(c.contains), std::string::npos) << shown;
    expect_no_secret(shown);
    EXPECT_EQ(stored(*keyring), std::nullopt);
  }
}

TEST(KeyRegistration, AnUnreachableExchangeIsATransportError) {
  Exchange ex;
  // Stopped after a successful start, so the URL is well formed but nothing answers there.
  ex.sim.stop();
  auto keyring = std::make_shared<MemoryKeyring>();
  auto report = ex.manager(keyring).register_key("okx-api-key", ex.sim.api_credentials());
  ASSERT_FALSE(report);
  // Only the prefix is fixed; the rest is the network layer's own wording.
  EXPECT_EQ(report.error().display().rfind("HTTP 전송 오류: ", 0), 0u) << report.error().display();
  EXPECT_EQ(stored(*keyring), std::nullopt);
}

TEST(KeyRegistration, AKeychainThatRefusesKeepsTheEarlierRecord) {
  Exchange ex;
  auto keyring = std::make_shared<RefusingKeyring>();
  // Seeded through the inner store because the keyring's own set refuses.
  ASSERT_TRUE(keyring->inner.set("okx-api-key", SecretString("earlier")));
  kelvro_testing::CapturingSink log;
  auto report = ex.manager(keyring).register_key("okx-api-key", ex.sim.api_credentials());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "키체인 오류: 키체인 저장 실패: daemon said no");
  EXPECT_EQ(ShellError::from(report.error()).display(),
            "키 등록/폐기 오류: 키체인 오류: 키체인 저장 실패: daemon said no");
  // The earlier key survives, so the old record must not be removed ahead of the write that
  // replaces it.
  EXPECT_EQ((*keyring->inner.get("okx-api-key"))->expose(), "earlier");
  // The success line may be logged only once the keychain has accepted the record.
  EXPECT_TRUE(key_lines(log).empty()) << log.all_text();
}

}  // namespace
