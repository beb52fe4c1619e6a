// kelvro --serve-ui as a user meets it: the real program in a child process,
// the exchange and signal-service simulators on loopback, the session
// keychain. Needs a Secret Service: it runs under scripts/session-tests.sh
// (a private bus with an unlocked gnome-keyring) and skips anywhere else.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/src/os_keyring.hpp"
#include "app/shell/src/config.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kelvro_base::Json;

const std::string kStrategy = "composite_equal_k10";

bool in_private_session() {
  const char* v = std::getenv("KELVRO_IN_SESSION");
  return v && std::string(v) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// For literals only: the parse result is dereferenced unchecked, so the text must be a valid
// decimal.
kelvro_base::Decimal dec(const char* s) { return *kelvro_base::Decimal::parse(s); }

// One running kelvro --serve-ui and a client for its commands.
class RunningApp {
 public:
  // Starts the program and connects to the address its first line
  // announces; none when it printed no such line.
  static std::unique_ptr<RunningApp> start(const kelvro_testing::ProcessSpec& spec) {
    auto child = kelvro_testing::Process::start(spec);
    if (!child) return nullptr;
    // make_unique cannot reach the private constructor, hence the plain new.
    auto app = std::unique_ptr<RunningApp>(new RunningApp(std::move(*child)));
    // The brace with its newline marks the end of the announcement, so connect is not handed half
    // a JSON line.
    if (!app->child_.wait_for_output("}\n", 20s)) return nullptr;
    const std::string& out = app->child_.output_so_far();
    if (!app->connect(out.substr(0, out.find('\n')))) return nullptr;
    return app;
  }

  // Takes the token and the port from the announced JSON object. False when the line does not
  // parse or has no token; once a token is there, a url is taken for granted.
  bool connect(const std::string& first_line) {
    auto line = kelvro_base::parse_json(first_line);
    if (!line || !line->contains("token")) return false;
    token_ = (*line)["token"].get<std::string>();
    const std::string url = (*line)["url"].get<std::string>();
    const auto port_start = url.find(':', 7) + 1;
    port_ = std::stoi(url.substr(port_start, url.find('/', port_start) - port_start));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // trigger_manual_run answers with the run's outcome, so its reply can only come once the run
    // is over; the limit has to leave time for that.
    client_->set_read_timeout(60, 0);
    return true;
  }

  // The command's answer object {"ok":…,"result"|"error":…}.
  Json call(const std::string& command, const std::string& args = "{}") {
    auto res = client_->Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + token_}},
                             args, "application/json");
    // A transport error, a status other than 200 and an unreadable body all become an answer with
    // ok false, so tests can check ok and dump the object in every case.
    if (!res || res->status != 200) return Json{{"ok", false}, {"error", "HTTP failure"}};
    auto parsed = kelvro_base::parse_json(res->body);
    return parsed ? *parsed : Json{{"ok", false}, {"error", "not JSON"}};
  }
  // Sends the command without the Authorization header; -1 means that no HTTP answer came at all.
  int status_without_token(const std::string& command) {
    auto res = client_->Post(("/ipc/" + command).c_str(), "{}", "application/json");
    return res ? res->status : -1;
  }

  kelvro_testing::Process& child() { return child_; }

 private:
  explicit RunningApp(kelvro_testing::Process child) : child_(std::move(child)) {}
  kelvro_testing::Process child_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// Gives each test its own data directory and its own exchange and signal simulators, which spec()
// passes to the program through the environment. The keychain is the exception: it belongs to the
// session and outlasts the test.
class ServeUi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_session()) GTEST_SKIP() << "needs scripts/session-tests.sh";
    // Any error from this read counts as no usable keychain. That skips the test, unless
    // KELVRO_REQUIRE_SECRET_SERVICE is set to whatever value, when it fails instead.
    auto probe = keyring_.get("probe");
    if (!probe) {
      if (std::getenv("KELVRO_REQUIRE_SECRET_SERVICE")) FAIL() << probe.error().display();
      GTEST_SKIP() << "no usable Secret Service: " << probe.error().display();
    }
    kelvro_signal_sim::SimOptions opts;
    opts.populate = false;
    auto started = kelvro_signal_sim::SignalSim::start(opts);
    ASSERT_TRUE(started) << started.error();
    signal_ = std::move(*started);
    okx_.set_balance("USDT", dec("10000"));
    okx_.add_stock_token({"AAPL", dec("100"), dec("100")});
    okx_.add_stock_token({"MSFT", dec("200"), dec("200")});
    ASSERT_TRUE(okx_.start());
  }
  void TearDown() override {
    // Entries left in the keychain would still be there for the next test, which expects a fresh
    // installation. The results are ignored because a test need not have stored them: the port
    // test registers nothing.
    for (const char* r : {"okx-api-key", "subscription-token", "subscription-refresh-token"}) {
      (void)keyring_.remove(r);
    }
  }

  // Needs SetUp to have filled signal_. Every call within a test names the same data directory,
  // which is what lets a second process collide with the first and a restarted one find the
  // earlier settings.
  kelvro_testing::ProcessSpec spec() const {
    kelvro_testing::ProcessSpec s;
    s.argv = {KELVRO_APP_PATH, "--serve-ui"};
    s.env = {{"XDG_DATA_HOME", (dir_.path() / "xdg").string()},
             {"KELVRO_SIGNAL_URL", signal_->url()},
             {"KELVRO_SITE_URL", signal_->url()},
             {"KELVRO_OKX_URL", okx_.url()},
             {"KELVRO_ARTIFACT_PUBKEY", signal_->public_key_hex()}};
    // With no display in its environment, the program has to serve the UI without opening a
    // window.
    s.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return s;
  }

  std::unique_ptr<RunningApp> launch() { return RunningApp::start(spec()); }

  void publish_today() {
    signal_->publish(kStrategy, kelvro_signal_sim::effective_today({{"AAPL", "0.5"}, {"MSFT", "0.5"}}));
  }

  kelvro_testing::TempDir dir_{"kelvro-serve-ui"};
  std::unique_ptr<kelvro_signal_sim::SignalSim> signal_;
  kelvro_okx_sim::OkxSim okx_;
  kelvro_platform::OsKeyring keyring_{std::string(kelvro_shell::kCustomKeychainService)};
};

// One story whose steps build on each other: sign in, register the key, publish, run, stop,
// restart. Moving a step changes what the later ones should see.
TEST_F(ServeUi, FromAFreshInstallationToAnExecutedRunAndBackAfterARestart) {
  auto app = launch();
  ASSERT_NE(app, nullptr);

  // A fresh installation: nothing configured, nobody signed in.
  Json state = app->call("get_app_state");
  ASSERT_TRUE(state["ok"]) << state.dump();
  EXPECT_EQ(state["result"]["state"], "unconfigured");
  EXPECT_EQ(state["result"]["signed_in"], false);
  EXPECT_EQ(app->status_without_token("get_app_state"), 401);

  const auto creds = okx_.api_credentials();
  // The address is sent with a trailing slash and expected back without it, so the check covers
  // the trimming too.
  Json sub =
      app->call("set_subscription",
                Json{{"serverUrl", signal_->url() + "/"}, {"token", signal_->token()}}.dump());
  ASSERT_TRUE(sub["ok"]) << sub.dump();
  EXPECT_EQ(sub["result"]["server_url"], signal_->url());
  Json key =
      app->call("register_api_key", Json{{"apiKey", std::string(creds.api_key.expose())},
                                         {"secret", std::string(creds.secret.expose())},
                                         {"passphrase", std::string(creds.passphrase.expose())}}
                                        .dump());
  ASSERT_TRUE(key["ok"]) << key.dump();

  state = app->call("get_app_state");
  EXPECT_EQ(state["result"]["configured"], true) << state.dump();
  EXPECT_EQ(state["result"]["state"], "idle");
  EXPECT_EQ(state["result"]["signed_in"], true);

  publish_today();
  Json run = app->call("trigger_manual_run");
  ASSERT_TRUE(run["ok"]) << run.dump();
  EXPECT_EQ(run["result"]["outcome"], "executed") << run.dump();
  Json positions = app->call("get_positions");
  ASSERT_TRUE(positions["ok"]) << positions.dump();
  EXPECT_GE(positions["result"].size(), 2u);
  state = app->call("get_app_state");
  EXPECT_EQ(state["result"]["last_cycle"]["trigger"], "manual");
  EXPECT_EQ(state["result"]["last_cycle"]["outcome"], "executed");

  // One Kelvro per data directory.
  auto second = kelvro_testing::run_process(spec());
  // The first program is still running on this data directory, so the second must give up by
  // itself; run_process returns its exit code and output.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("이미 이 데이터 디렉터리"), std::string::npos) << second.err;

  // SIGTERM stops it cleanly; nothing secret was ever printed.
  ASSERT_TRUE(app->child().send_signal(SIGTERM));
  // After the exit the output is complete, so the searches below cover everything printed from
  // start to shutdown. Exit code 0 also shows that SIGTERM was handled, as its default action
  // would end the process by signal.
  const auto ended = app->child().wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  for (const auto secret : {creds.secret.expose(), creds.passphrase.expose()}) {
    EXPECT_EQ(ended.out.find(secret), std::string::npos);
    EXPECT_EQ(ended.err.find(secret), std::string::npos);
  }
  EXPECT_EQ(ended.err.find(signal_->token()), std::string::npos);

  // After a restart the engine comes back from the settings and the
  // keychain, and the executed artifact is not traded again.
  const auto orders_before = okx_.orders().size();
  auto again = launch();
  ASSERT_NE(again, nullptr);
  state = again->call("get_app_state");
  EXPECT_EQ(state["result"]["configured"], true) << state.dump();
  run = again->call("trigger_manual_run");
  ASSERT_TRUE(run["ok"]) << run.dump();
  EXPECT_EQ(run["result"]["outcome"], "already_executed") << run.dump();
  EXPECT_EQ(okx_.orders().size(), orders_before);
}

TEST_F(ServeUi, RefusesABadPortAndAPortInUse) {
  auto bad = spec();
  bad.argv.push_back("--port");
  bad.argv.push_back("70000");
  // 70000 is above 65535, the highest TCP port. A bad argument gives exit code 2, while a valid
  // port that cannot be had gives 1, as below.
  const auto r = kelvro_testing::run_process(bad);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--port"), std::string::npos);

  auto in_use = spec();
  in_use.argv.push_back("--port");
  // The exchange simulator has been listening on this port since SetUp, so it is certain to be
  // taken.
  in_use.argv.push_back(std::to_string(okx_.port()));
  const auto taken = kelvro_testing::run_process(in_use);
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find(std::to_string(okx_.port())), std::string::npos) << taken.err;
}

}  // namespace
