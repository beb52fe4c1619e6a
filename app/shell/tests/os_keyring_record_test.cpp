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
#include "testing/src/environment.hpp"
#include "testing/src/process.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_base::SecretString;
using kelvro_platform::OsKeyring;

using kelvro_testing::find_program;

bool required() { return kelvro_testing::secret_service_required(); }
std::string unique_service() { return kelvro_testing::unique_keychain_service(); }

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
