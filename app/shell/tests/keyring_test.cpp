// The keychain record of the API key, also through the in-memory keychain.
#include "app/shell/src/keyring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvro_base::SecretString;
using kelvro_brokers::ApiCredentials;
using kelvro_platform::MemoryKeyring;

// Takes the texts in the order key, secret, passphrase. All three have the same type, so a swapped
// pair would compile and show up only in the compared records.
ApiCredentials creds(std::string_view key, std::string_view secret, std::string_view pass) {
  return {SecretString(key), SecretString(secret), SecretString(pass)};
}

TEST(CredentialsRecord, IsCompactJsonInTheFixedMemberOrder) {
  struct Case {
    const char* name;
    ApiCredentials credentials;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"plain", creds("K", "S", "P"), R"({"api_key":"K","passphrase":"P","secret":"S"})"},
      {"empty", creds("", "", ""), R"({"api_key":"","passphrase":"","secret":""})"},
      {"escapes", creds("a\"b", "c\\d", "e\nf\t\x01/"),
       R"({"api_key":"a\"b","passphrase":"e\nf\t\u0001/","secret":"c\\d"})"},
      {"non-ASCII kept as it is", creds("키", "비밀", "암호"),
       R"({"api_key":"키","passphrase":"암호","secret":"비밀"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = kelvro_shell::credentials_record(c.credentials);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->expose(), c.record);
    // Reads the record straight back, so each escape is also checked in the other direction.
    auto back = kelvro_shell::parse_credentials_record(*record);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(back->api_key == c.credentials.api_key);
    EXPECT_TRUE(back->secret == c.credentials.secret);
    EXPECT_TRUE(back->passphrase == c.credentials.passphrase);
  }
}

TEST(CredentialsRecord, TextThatIsNotUtf8CannotBeSerialisedAndIsNotQuoted) {
  // The byte 0xFF cannot occur in UTF-8. It also splits the word, so a "secret" found in the error
  // below is the member's name and not the value.
  auto record = kelvro_shell::credentials_record(creds("K", "sec\xff-ret", "P"));
  ASSERT_FALSE(record);
  const std::string shown = record.error().display();
  EXPECT_EQ(shown.rfind("키체인 데이터 직렬화 실패: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("secret"), std::string::npos);
  EXPECT_EQ(shown.find("sec\xff"), std::string::npos);
}

TEST(CredentialsRecord, AnythingButAnObjectOfThreeTextsIsCorrupt) {
  // Beyond missing and wrongly typed members, a repeated api_key is refused even though both
  // values are texts, and so is anything after the closing brace.
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"(["K","S","P"])",
      R"("K")",
      R"({"api_key":"K","secret":"S"})",
      R"({"api_key":"K","secret":"S","passphrase":1})",
      R"({"api_key":"K","secret":null,"passphrase":"P"})",
      R"({"api_key":"K","secret":"S","passphrase":"P","api_key":"K2"})",
      R"({"api_key":"K","secret":"S","passphrase":"P"} trailing)",
  };
  for (const std::string& text : bad) {
    auto parsed = kelvro_shell::parse_credentials_record(SecretString(text));
    ASSERT_FALSE(parsed) << text;
    // The same text for every bad record, so no part of a stored secret is quoted.
    EXPECT_EQ(parsed.error().display(), "키체인 저장 데이터 형식 오류") << text;
  }
  // Members may come in any order, and others are ignored.
  auto parsed = kelvro_shell::parse_credentials_record(
      SecretString(R"({"secret":"S","v":2,"passphrase":"P","api_key":"K"})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->api_key.expose(), "K");
}

TEST(MemoryKeyring, CredentialsRoundTripThroughTheKeychain) {
  MemoryKeyring keyring;
  auto none = kelvro_shell::load_credentials(keyring, "okx-api-key");
  ASSERT_TRUE(none);
  // An absent entry is a successful load with an empty optional, not an error.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(kelvro_shell::store_credentials(keyring, "okx-api-key", creds("K", "S", "P")));
  auto loaded = kelvro_shell::load_credentials(keyring, "okx-api-key");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->secret.expose(), "S");

  // Overwrites the good record with one lacking two members. The load must then fail, because
  // reporting it as absent would look like a key never registered.
  ASSERT_TRUE(keyring.set("okx-api-key", SecretString("{\"api_key\":\"K\"}")));
  auto corrupt = kelvro_shell::load_credentials(keyring, "okx-api-key");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(), "키체인 저장 데이터 형식 오류");
}

}  // namespace
