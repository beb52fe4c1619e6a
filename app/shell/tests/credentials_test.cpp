// The service tokens in the keychain, the removal of the API key item and
// the masking of account ids.
#include "app/shell/src/credentials.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "testing/src/log_capture.hpp"

namespace {

using kelvro_base::SecretString;
using kelvro_brokers::KeyringError;
using kelvro_platform::MemoryKeyring;
using kelvro_shell::ShellSettings;

// A keychain whose operations can each be made to fail.
class FlakyKeyring final : public kelvro_platform::KeyringStore {
 public:
  std::optional<KeyringError> set_error, get_error, remove_error;
  MemoryKeyring inner;

  kelvro_base::Status<KeyringError> set(std::string_view r, const SecretString& s) override {
    if (set_error) return kelvro_base::fail(*set_error);
    return inner.set(r, s);
  }
  kelvro_base::Result<std::optional<SecretString>, KeyringError> get(std::string_view r) override {
    if (get_error) return kelvro_base::fail(*get_error);
    return inner.get(r);
  }
  kelvro_base::Result<bool, KeyringError> remove(std::string_view r) override {
    if (remove_error) return kelvro_base::fail(*remove_error);
    return inner.remove(r);
  }
};

KeyringError refusal(KeyringError::Kind kind, const char* text) {
  return kelvro_platform::keyring_error(kind, text);
}

std::optional<std::string> item(FlakyKeyring& k, std::string_view reference) {
  auto got = k.inner.get(reference);
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->expose());
}

TEST(SubscriptionToken, IsWrittenToItsItemOrFailsWithTheKeychainsText) {
  FlakyKeyring keyring;
  ASSERT_TRUE(kelvro_shell::store_subscription_token(keyring, SecretString("access-1")));
  EXPECT_EQ(item(keyring, "subscription-token"), "access-1");

  for (auto kind : {KeyringError::Kind::Access, KeyringError::Kind::Store}) {
    keyring.set_error = refusal(kind, "locked");
    auto stored = kelvro_shell::store_subscription_token(keyring, SecretString("access-2"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(), "셸 설정 저장/조회 오류: 키체인 진입 실패: locked");
    EXPECT_EQ(item(keyring, "subscription-token"), "access-1");
  }
}

TEST(RefreshToken, ARefusedWriteIsOnlyAWarning) {
  FlakyKeyring keyring;
  kelvro_testing::CapturingSink log;
  ASSERT_TRUE(kelvro_shell::store_refresh_token(keyring, SecretString("refresh-1")));
  EXPECT_EQ(item(keyring, "subscription-refresh-token"), "refresh-1");
  EXPECT_TRUE(log.records().empty());

  keyring.set_error = refusal(KeyringError::Kind::Store, "no collection");
  EXPECT_TRUE(kelvro_shell::store_refresh_token(keyring, SecretString("refresh-2")));
  EXPECT_EQ(item(keyring, "subscription-refresh-token"), "refresh-1");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kelvro_base::log::Level::Warn);
  EXPECT_EQ(records[0].target, "kelvro_shell::commands");
  EXPECT_EQ(records[0].message,
            "refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): no collection");
  EXPECT_EQ(log.all_text().find("refresh-2"), std::string::npos);
}

TEST(RefreshToken, AnUnreachableKeychainIsAnError) {
  FlakyKeyring keyring;
  kelvro_testing::CapturingSink log;
  keyring.set_error = refusal(KeyringError::Kind::Access, "no Secret Service");
  auto stored = kelvro_shell::store_refresh_token(keyring, SecretString("refresh-1"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(),
            "셸 설정 저장/조회 오류: 키체인 진입 실패: no Secret Service");
  EXPECT_TRUE(log.records().empty());
}

TEST(LoadSubscription, FindsTheTokenWhereTheSettingsSay) {
  struct Case {
    const char* name;
    std::optional<std::string> server_url;
    std::optional<std::string> token_storage;
    std::optional<std::string> file_token;
    std::optional<std::string> keychain_token;
    std::optional<std::string> expected_token;  // none: not signed in
  };
  const std::vector<Case> cases = {
      {"no server", std::nullopt, "keyring", std::nullopt, "kc", std::nullopt},
      {"empty server", "", "keyring", "f", "kc", std::nullopt},
      {"keychain mode", "https://s", "keyring", "f", "kc", "kc"},
      {"keychain item removed outside", "https://s", "keyring", "f", std::nullopt, std::nullopt},
      {"other case is not the keychain mode", "https://s", "Keyring", "f", "kc", "f"},
      {"no mode reads the file token", "https://s", std::nullopt, "f", "kc", "f"},
      {"no mode and no file token", "https://s", std::nullopt, std::nullopt, "kc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyKeyring keyring;
    if (c.keychain_token) {
      ASSERT_TRUE(keyring.inner.set("subscription-token", SecretString(*c.keychain_token)));
    }
    ShellSettings settings;
    settings.server_url = c.server_url;
    settings.token_storage = c.token_storage;
    if (c.file_token) settings.token = SecretString(*c.file_token);
    auto loaded = kelvro_shell::load_subscription(keyring, settings);
    ASSERT_TRUE(loaded) << loaded.error();
    if (!c.expected_token) {
      EXPECT_FALSE(loaded->has_value());
      continue;
    }
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->server_url, *c.server_url);
    EXPECT_EQ((*loaded)->token.expose(), *c.expected_token);
  }
}

TEST(LoadSubscription, AnUnreadableKeychainIsAnError) {
  FlakyKeyring keyring;
  keyring.get_error = refusal(KeyringError::Kind::Access, "bus gone");
  ShellSettings settings;
  settings.server_url = "https://s";
  settings.token_storage = "keyring";
  auto loaded = kelvro_shell::load_subscription(keyring, settings);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "셸 설정 저장/조회 오류: 구독 토큰 키체인 조회 실패: bus gone");
}

TEST(ApiKeyItem, DeletingTwiceSucceedsAndARefusalIsAKeyError) {
  FlakyKeyring keyring;
  ASSERT_TRUE(keyring.inner.set("okx-api-key", SecretString("record")));
  ASSERT_TRUE(keyring.inner.set("subscription-token", SecretString("t")));
  EXPECT_TRUE(kelvro_shell::delete_api_key_item(keyring));
  EXPECT_EQ(item(keyring, "okx-api-key"), std::nullopt);
  EXPECT_TRUE(kelvro_shell::delete_api_key_item(keyring));
  EXPECT_EQ(item(keyring, "subscription-token"), "t");

  ASSERT_TRUE(keyring.inner.set("okx-api-key", SecretString("record")));
  keyring.remove_error = refusal(KeyringError::Kind::Delete, "permission denied");
  auto removed = kelvro_shell::delete_api_key_item(keyring);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "키 등록/폐기 오류: 키체인 삭제 실패: permission denied");
  EXPECT_EQ(item(keyring, "okx-api-key"), "record");
}

TEST(MaskedLabel, CountsCharactersNotBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345", "1***5"},
      {"44700000001", "4***1"},
      {"1234", "***"},
      {"", "***"},
      {"가나다라마", "가***마"},
      {"가나다라", "***"},  // twelve bytes, four characters
      {"a😀b😀c", "a***c"},
      {"😀bcd😀", "😀***😀"},
      {"ab\xff"
       "cd",
       "a***d"},
      {"\xff"
       "bcd\xfe",
       "\uFFFD***\uFFFD"},
  };
  for (const auto& [text, masked] : cases)
    EXPECT_EQ(kelvro_shell::masked_label(text), masked) << text;
}

}  // namespace
