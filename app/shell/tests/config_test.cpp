// The configuration: the compiled-in endpoints and keys, their environment
// overrides, the custom-endpoints profile they select, and the URL rule.
#include "app/shell/src/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/src/settings.hpp"
#include "base/src/crypto.hpp"
#include "testing/src/files.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using kelvro_shell::resolve_config;

// An environment made of these entries only.
kelvro_shell::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The Base64 of a minisign public key file holding kKeyHex, as the updater
// key is configured.
std::string updater_key_text() {
  std::string raw = "Ed";
  raw += std::string("\x81\x70\x6f\x5e\x4d\x3c\x2b\x1a", 8);  // key id, little-endian
  raw += kelvro_base::as_text(*kelvro_base::from_hex(kKeyHex));
  const std::string file = "untrusted comment: minisign public key 1A2B3C4D5E6F7081\n" +
                           kelvro_base::base64_encode(raw) + "\n";
  return kelvro_base::base64_encode(file);
}

TEST(Config, WithoutOverridesTheBuiltInValuesAndTheProductionProfile) {
  auto config = resolve_config(env_of({}));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoints, kelvro_shell::built_in_endpoints());
  EXPECT_EQ(config->endpoints.signal_url, "https://api.kelvro.io");
  EXPECT_EQ(config->endpoints.site_url, "https://kelvro.io");
  EXPECT_EQ(config->endpoints.okx_url, "https://www.okx.com");
  EXPECT_FALSE(config->custom_profile());
  EXPECT_EQ(config->keychain_service(), "kelvro");
  EXPECT_EQ(config->data_dir_suffix(), "");
  EXPECT_EQ(kelvro_shell::profile_notice(*config), "");
}

TEST(Config, AnyOverrideSelectsTheCustomProfile) {
  struct Case {
    const char* var;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"KELVRO_SIGNAL_URL", "http://127.0.0.1:8080/"},
      {"KELVRO_SITE_URL", "https://staging.example"},
      {"KELVRO_OKX_URL", "http://localhost:9000"},
      {"KELVRO_ARTIFACT_PUBKEY", kKeyHex},
      {"KELVRO_UPDATER_PUBKEY", updater_key_text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    auto config = resolve_config(env_of({{c.var, c.value}}));
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(config->custom_profile());
    EXPECT_EQ(config->overrides, std::vector<std::string>{c.var});
    EXPECT_EQ(config->keychain_service(), "kelvro-custom");
    EXPECT_EQ(config->data_dir_suffix(), "-custom");
    const std::string notice = kelvro_shell::profile_notice(*config);
    EXPECT_NE(notice.find(c.var), std::string::npos) << notice;
    EXPECT_NE(notice.find("kelvro-custom"), std::string::npos) << notice;
    EXPECT_NE(notice.find("io.kelvro.Kelvro-custom"), std::string::npos) << notice;
  }
}

TEST(Config, OverridesReplaceTheirValueOnly) {
  auto config = resolve_config(env_of({{"KELVRO_SIGNAL_URL", "http://127.0.0.1:8080//"},
                                       {"KELVRO_ARTIFACT_PUBKEY", kKeyHex},
                                       {"KELVRO_OKX_URL", ""}}));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoints.signal_url, "http://127.0.0.1:8080");
  EXPECT_EQ(config->endpoints.okx_url, "https://www.okx.com");  // empty counts as unset
  EXPECT_EQ(config->endpoints.site_url, "https://kelvro.io");
  EXPECT_EQ(config->endpoints.artifact_pubkey[0], 0xd7);
  EXPECT_EQ(config->endpoints.artifact_pubkey[31], 0x1a);
  EXPECT_EQ(config->endpoints.updater_pubkey, kelvro_shell::built_in_endpoints().updater_pubkey);
  EXPECT_EQ(config->overrides,
            (std::vector<std::string>{"KELVRO_SIGNAL_URL", "KELVRO_ARTIFACT_PUBKEY"}));
}

TEST(Config, RefusesValuesThatBreakTheRules) {
  struct Case {
    const char* var;
    std::string value;
    const char* why;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"KELVRO_SIGNAL_URL", "http://api.example.com", "https도 루프백 주소의 http도 아닌 URL"},
      {"KELVRO_OKX_URL", "http://10.0.0.1:80", "https도 루프백 주소의 http도 아닌 URL"},
      {"KELVRO_SITE_URL", "ftp://kelvro.io", "https도 루프백 주소의 http도 아닌 URL"},
      {"KELVRO_SIGNAL_URL", "https://user:pw@api.example.com", "사용자 정보가 든 URL"},
      {"KELVRO_SITE_URL", "not a url", ""},
      {"KELVRO_OKX_URL", "/", "URL이 비어 있음"},
      {"KELVRO_ARTIFACT_PUBKEY", "abcd", "16진수 64자리"},
      {"KELVRO_ARTIFACT_PUBKEY", "zz5a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "16진수 64자리"},
      // The hex form this key had before.
      {"KELVRO_UPDATER_PUBKEY", kKeyHex, "minisign 공개키 파일의 Base64"},
      {"KELVRO_UPDATER_PUBKEY", kelvro_base::base64_encode("untrusted comment: x\n"),
       "minisign 공개키 파일의 Base64"},
      // The key file itself rather than its Base64.
      {"KELVRO_UPDATER_PUBKEY",
       std::string(kelvro_base::as_text(*kelvro_base::base64_decode(updater_key_text()))),
       "minisign 공개키 파일의 Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    auto config = resolve_config(env_of({{c.var, c.value}}));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), kelvro_shell::ShellError::Kind::Init);
    const std::string text = config.error().display();
    EXPECT_EQ(text.rfind(std::string("셸 초기화 실패: ") + c.var + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}

TEST(Config, TheUpdaterKeyIsKeptAsConfigured) {
  const std::string key = updater_key_text();
  ASSERT_EQ(key.size(), 152u);
  auto config = resolve_config(env_of({{"KELVRO_UPDATER_PUBKEY", key}}));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoints.updater_pubkey, key);
  // The built-in placeholder is well formed, so a build that keeps it
  // starts; its update check is what reports it.
  EXPECT_EQ(kelvro_shell::built_in_endpoints().updater_pubkey.size(), 152u);
}

TEST(Config, TheCustomProfileHasItsOwnDataDirectory) {
  kelvro_testing::TempDir tmp("kelvro-config");
  // data_dir_of reads XDG_DATA_HOME; this test owns the process environment.
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  auto production = kelvro_shell::profile_data_dir(*resolve_config(env_of({})));
  auto custom = kelvro_shell::profile_data_dir(
      *resolve_config(env_of({{"KELVRO_OKX_URL", "http://127.0.0.1:1"}})));
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(production) << production.error();
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_EQ(*production, tmp.path() / "io.kelvro.Kelvro");
  EXPECT_EQ(*custom, tmp.path() / "io.kelvro.Kelvro-custom");
  EXPECT_TRUE(std::filesystem::is_directory(*custom));
  EXPECT_EQ(std::filesystem::status(*custom).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// --- the CA file of the custom profile -----------------------------------------------

constexpr const char* kPem =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUZm9y\n-----END CERTIFICATE-----\n";

TEST(Config, TheCaFileIsReadOnceAndTrustedForTheOverriddenEndpointsOnly) {
  kelvro_testing::TempDir tmp("kelvro-config");
  const auto file = tmp.path() / "ca.pem";
  kelvro_testing::write_file(file, kPem);
  auto config = resolve_config(env_of({{"KELVRO_OKX_URL", "https://127.0.0.1:8443"},
                                       {"KELVRO_CA_FILE", file.string()}}));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->overrides, (std::vector<std::string>{"KELVRO_OKX_URL", "KELVRO_CA_FILE"}));
  EXPECT_EQ(config->endpoints.custom_ca_pem, kPem);
  // Read at start: a file changed later is not read again.
  kelvro_testing::write_file(file, "changed");
  EXPECT_EQ(kelvro_shell::ca_for_endpoint(*config, kelvro_shell::kEnvOkxUrl), kPem);
  EXPECT_EQ(kelvro_shell::ca_for_endpoint(*config, kelvro_shell::kEnvSignalUrl), "");
  // Alone it selects the custom profile, and the real hosts keep the
  // system's store.
  kelvro_testing::write_file(file, kPem);
  auto alone = resolve_config(env_of({{"KELVRO_CA_FILE", file.string()}}));
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_TRUE(alone->custom_profile());
  EXPECT_EQ(alone->endpoints.okx_url, "https://www.okx.com");
  EXPECT_EQ(kelvro_shell::ca_for_endpoint(*alone, kelvro_shell::kEnvOkxUrl), "");
  // Unset or empty: none.
  auto none = resolve_config(env_of({{"KELVRO_CA_FILE", ""}}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->custom_profile());
  EXPECT_EQ(none->endpoints.custom_ca_pem, "");
}

TEST(Config, ACaFileThatCannotBeTrustedIsAStartError) {
  kelvro_testing::TempDir tmp("kelvro-config");
  const auto real = tmp.path() / "real.pem";
  kelvro_testing::write_file(real, kPem);
  const auto link = tmp.path() / "link.pem";
  std::filesystem::create_symlink(real, link);
  const auto dir = tmp.path() / "dir.pem";
  std::filesystem::create_directory(dir);
  const auto fifo = tmp.path() / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto empty = tmp.path() / "empty.pem";
  kelvro_testing::write_file(empty, "");
  const auto key = tmp.path() / "key.pem";
  kelvro_testing::write_file(key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const auto big = tmp.path() / "big.pem";
  kelvro_testing::write_file(big, std::string(kPem) + std::string(kelvro_shell::kMaxCaFileBytes, '#'));
  const auto unreadable = tmp.path() / "unreadable.pem";
  kelvro_testing::write_file(unreadable, kPem);
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it anyway
  struct Case {
    std::filesystem::path path;
    const char* why;
  };
  std::vector<Case> cases = {
      {tmp.path() / "missing.pem", "CA 파일을 열 수 없음"},
      {link, "CA 파일이 심볼릭 링크임"},
      {dir, "CA 파일이 일반 파일이 아님"},
      {fifo, "CA 파일이 일반 파일이 아님"},
      {empty, "CA 파일에 PEM 인증서가 없음"},
      {key, "CA 파일에 PEM 인증서가 없음"},
      {big, "CA 파일이 너무 큼"},
  };
  if (!root) cases.push_back({unreadable, "CA 파일을 열 수 없음"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto config = resolve_config(env_of({{"KELVRO_CA_FILE", c.path.string()}}));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), kelvro_shell::ShellError::Kind::Init);
    const std::string text = config.error().display();
    EXPECT_EQ(text.rfind("셸 초기화 실패: KELVRO_CA_FILE: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}

}  // namespace
