// The API key's record in the session keychain: what the shell stores is
// found by service and account with the desktop's own tools. Needs a session
// bus with an unlocked Secret Service and skips without one (set
// KELVRO_REQUIRE_SECRET_SERVICE=1 to make that a failure); run by
// scripts/session-tests.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "app/platform/src/os_keyring.hpp"
#include "app/shell/src/keyring.hpp"
#include "testing/src/process.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_base::SecretString;
using kelvro_platform::OsKeyring;

bool required() {
  const char* v = std::getenv("KELVRO_REQUIRE_SECRET_SERVICE");
  return v && std::string(v) == "1";
}

std::string unique_service() {
  std::random_device rd;
  return "kelvro-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// The full path of `program` on PATH, or "" (children are started without a
// shell, so they need it).
std::string find_program(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

class OsKeyringRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      if (required()) FAIL() << "no session bus";
      GTEST_SKIP() << "no session bus";
    }
    auto probe = keyring_.get("probe");
    if (!probe) {
      if (required()) FAIL() << probe.error().display();
      GTEST_SKIP() << "no usable Secret Service: " << probe.error().display();
    }
  }
  void TearDown() override {
    for (const char* r : {"okx-api-key", "probe"}) (void)keyring_.remove(r);
  }
  OsKeyring keyring_{unique_service()};
};

TEST_F(OsKeyringRecord, TheKeyRecordIsFoundByServiceAndAccount) {
  kelvro_brokers::ApiCredentials c{SecretString("K"), SecretString("S"), SecretString("P")};
  ASSERT_TRUE(kelvro_shell::store_credentials(keyring_, "okx-api-key", std::move(c)));
  auto loaded = kelvro_shell::load_credentials(keyring_, "okx-api-key");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->passphrase.expose(), "P");
  if (find_program("secret-tool").empty()) GTEST_SKIP() << "secret-tool is not installed";
  EXPECT_EQ(kelvro_testing::run_process({find_program("secret-tool"), "lookup", "service",
                                         keyring_.service(), "account", "okx-api-key"})
                .out,
            R"({"api_key":"K","passphrase":"P","secret":"S"})");
}

}  // namespace
