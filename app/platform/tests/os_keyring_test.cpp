// The session keychain through libsecret. The live tests need a session bus
// with an unlocked Secret Service and skip without one (set
// KELVRO_REQUIRE_SECRET_SERVICE=1 to make that a failure), for example:
//   dbus-run-session -- bash -c 'export HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d);
//     echo -n pw | gnome-keyring-daemon --unlock --components=secrets; platform_os_keyring_test'
// The tests of a missing keychain run this program again in a child process
// with no usable bus, since a process keeps the first bus it connected to.
#include "app/platform/src/os_keyring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "testing/src/environment.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_base::SecretString;
using kelvro_platform::OsKeyring;

constexpr const char* kChildMarker = "KELVRO-KEYRING-CHILD-PASSED";

using kelvro_testing::find_program;

bool required() { return kelvro_testing::secret_service_required(); }
std::string unique_service() { return kelvro_testing::unique_keychain_service(); }

bool have(const char* program) { return !find_program(program).empty(); }

// Everything a child wrote, stdout then stderr.
std::string output_of(const kelvro_testing::ProcessResult& r) { return r.out + r.err; }

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

class OsKeyringLive : public ::testing::Test {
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
    for (const char* r : {"okx-api-key", "subscription-token", "probe"}) (void)keyring_.remove(r);
  }
  OsKeyring keyring_{unique_service()};
};

TEST_F(OsKeyringLive, StoresReplacesReadsAndDeletes) {
  auto missing = keyring_.get("subscription-token");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(keyring_.set("subscription-token", SecretString("first")));
  const std::string second("두 번째 \"토큰\"\n\0끝", 24);
  auto replaced = keyring_.set("subscription-token", SecretString(second));
  ASSERT_TRUE(replaced) << replaced.error().display();
  auto got = keyring_.get("subscription-token");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->expose(), second);

  // Another service does not see the item.
  OsKeyring other(keyring_.service() + "-other");
  auto elsewhere = other.get("subscription-token");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->has_value());

  // An empty secret is a value, not a missing item.
  ASSERT_TRUE(keyring_.set("probe", SecretString("")));
  auto empty = keyring_.get("probe");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  EXPECT_EQ(keyring_.remove("subscription-token"), true);
  EXPECT_EQ(keyring_.remove("subscription-token"), false);
  EXPECT_FALSE(keyring_.get("subscription-token")->has_value());
}

// Runs only inside the child process started by the tests below, with the
// keychain's time limit and a text its errors must contain from the
// environment.
TEST(OsKeyringChild, EveryCallIsAnAccessErrorInTime) {
  if (!std::getenv("KELVRO_KEYRING_CHILD")) GTEST_SKIP() << "runs in a child process only";
  std::chrono::milliseconds limit = OsKeyring::kDefaultTimeout;
  if (const char* ms = std::getenv("KELVRO_KEYRING_CHILD_TIMEOUT_MS"))
    limit = std::chrono::milliseconds(std::stol(ms));
  const char* expect = std::getenv("KELVRO_KEYRING_CHILD_EXPECT");
  OsKeyring keyring(unique_service(), limit);
  const auto started = std::chrono::steady_clock::now();
  auto set = keyring.set("okx-api-key", SecretString("secret-value"));
  auto get = keyring.get("okx-api-key");
  auto removed = keyring.remove("okx-api-key");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(set);
  ASSERT_FALSE(get);
  ASSERT_FALSE(removed);
  for (const auto& e : {set.error(), get.error(), removed.error()}) {
    const std::string shown = e.display();
    std::printf("%s\n", shown.c_str());
    EXPECT_EQ(shown.rfind("키체인 접근 오류: ", 0), 0u) << shown;
    EXPECT_GT(shown.size(), std::string("키체인 접근 오류: ").size()) << "the library's text";
    EXPECT_EQ(shown.find("secret-value"), std::string::npos);
    if (expect) {
      EXPECT_NE(shown.find(expect), std::string::npos) << shown;
    }
  }
  if (!::testing::Test::HasFailure()) std::printf("%s\n", kChildMarker);
}

// This program again, running only the child test above.
kelvro_testing::ProcessSpec child_spec() {
  kelvro_testing::ProcessSpec spec;
  spec.argv = {self_path(), "--gtest_filter=OsKeyringChild.*"};
  spec.env = {{"KELVRO_KEYRING_CHILD", "1"}};
  spec.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  return spec;
}

// The same as a line of the bus scripts below.
std::string child_command(const std::string& extra_env = "") {
  return "env -u DISPLAY -u WAYLAND_DISPLAY KELVRO_KEYRING_CHILD=1 " + extra_env + " '" +
         self_path() + "' --gtest_filter=OsKeyringChild.* 2>&1";
}

// A session bus that can start no services: nothing provides the Secret
// Service on it unless the test starts it, and nothing can be activated.
class BareBus {
 public:
  BareBus() {
    std::ofstream out(conf());
    out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  }
  // Runs a bash script on its own new bus; what it printed.
  std::string run_script(const std::string& script) const {
    const fs::path file = dir_ / "script.sh";
    std::ofstream(file) << script;
    return output_of(kelvro_testing::run_process(
        {find_program("timeout"), "90", find_program("dbus-run-session"),
         "--config-file=" + conf().string(), "--", "bash", file.string()}));
  }
  fs::path scratch(const std::string& name) const { return dir_ / name; }

 private:
  fs::path conf() const { return dir_ / "bus.conf"; }
  kelvro_testing::TempDir dir_{"kelvro-bus"};
};

TEST(OsKeyringUnreachable, NoSessionBusIsAnAccessError) {
  if (!have("timeout")) GTEST_SKIP() << "timeout is not installed";
  kelvro_testing::ProcessSpec spec = child_spec();
  spec.argv.insert(spec.argv.begin(), {find_program("timeout"), "60"});
  spec.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kelvro-bus";
  const std::string out = output_of(kelvro_testing::run_process(spec));
  EXPECT_NE(out.find(kChildMarker), std::string::npos) << out;
}

TEST(OsKeyringUnreachable, ABusWithoutASecretServiceIsAnAccessError) {
  if (!have("dbus-run-session") || !have("timeout"))
    GTEST_SKIP() << "dbus-run-session is not installed";
  const std::string out = BareBus().run_script(child_command());
  EXPECT_NE(out.find(kChildMarker), std::string::npos) << out;
}

// A Secret Service that takes the name and never answers (as one waiting on
// an unlock prompt nobody sees): every call gives up at the time limit.
TEST(OsKeyringUnreachable, ASecretServiceThatNeverAnswersIsCutOffAtTheTimeLimit) {
  if (!have("dbus-run-session") || !have("timeout")) GTEST_SKIP() << "no dbus-run-session";
  if (kelvro_testing::run_process({"/usr/bin/python3", "-c", "import dbus"}).exit_code != 0)
    GTEST_SKIP() << "python3-dbus is not installed";
  const BareBus bus;
  const fs::path ready = bus.scratch("ready");
  const std::string script =
      "/usr/bin/python3 -c 'import dbus, sys, time\n"
      "bus = dbus.SessionBus()\n"
      "bus.request_name(\"org.freedesktop.secrets\")\n"
      "open(sys.argv[1], \"w\").write(\"1\")\n"
      "time.sleep(60)' '" +
      ready.string() +
      "' &\n"
      "pid=$!\n"
      "for i in $(seq 100); do [ -s '" +
      ready.string() + "' ] && break; sleep 0.1; done\n" +
      child_command(
          "KELVRO_KEYRING_CHILD_TIMEOUT_MS=700 "
          "KELVRO_KEYRING_CHILD_EXPECT='did not answer within 700 ms'") +
      "\nkill $pid\n";
  const std::string out = bus.run_script(script);
  EXPECT_NE(out.find(kChildMarker), std::string::npos) << out;
}

}  // namespace
