// The real kelvro started hidden, as at login: against the exchange and
// signal-service simulators on loopback, the session keychain and a
// stand-in notification daemon, under scripts/desktop-tests.sh (a private
// bus with an unlocked gnome-keyring and a virtual display; elsewhere it
// skips). Hidden, it runs no WebKit process and has not loaded WebKit's
// libraries, and still its scheduler trades and tells the desktop; a
// second start shows the window.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/tests/host_driver.hpp"
#include "app/platform/src/os_keyring.hpp"
#include "app/shell/src/config.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvro_base::Json;

constexpr const char* kStrategy = "composite_equal_k10";
constexpr const char* kDoneTitle = "Kelvro 리밸런싱 완료";

kelvro_base::Decimal dec(const char* s) { return *kelvro_base::Decimal::parse(s); }

std::string missing_session() {
  const char* marker = std::getenv("KELVRO_DESKTOP_SESSION");
  if (!marker || std::string(marker) != "1") return "not in a private desktop session";
  if (!std::getenv("DISPLAY")) return "no DISPLAY";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "no session bus";
  return "";
}

// The WebKit processes below `root`, web and network.
std::size_t webkit_processes(pid_t root) {
  return desktop_test::web_processes(root, desktop_test::kWebProcessName).size() +
         desktop_test::web_processes(root, desktop_test::kNetworkProcessName).size();
}

// The notification daemon's calls so far, one JSON object a line.
std::vector<Json> notifications(const fs::path& log) {
  std::vector<Json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (auto j = kelvro_base::parse_json(line)) out.push_back(*j);
  }
  return out;
}

class HiddenApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = missing_session(); !why.empty()) {
      if (desktop_test::desktop_required()) FAIL() << why;
      GTEST_SKIP() << why << " (run scripts/desktop-tests.sh)";
    }
    auto probe = keyring_.get("probe");
    if (!probe) {
      if (desktop_test::desktop_required()) FAIL() << probe.error().display();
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
    for (const char* r : {"okx-api-key", "subscription-token", "subscription-refresh-token"}) {
      (void)keyring_.remove(r);
    }
  }

  kelvro_testing::ProcessSpec spec(std::vector<std::string> args) const {
    kelvro_testing::ProcessSpec s;
    s.argv = {KELVRO_APP_PATH};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = {{"XDG_DATA_HOME", (dir_.path() / "xdg").string()},
             {"KELVRO_SIGNAL_URL", signal_->url()},
             {"KELVRO_SITE_URL", signal_->url()},
             {"KELVRO_OKX_URL", okx_.url()},
             {"KELVRO_ARTIFACT_PUBKEY", signal_->public_key_hex()},
             {"NO_AT_BRIDGE", "1"}};
    return s;
  }

  // Signs in, registers the key and switches automatic rebalancing on
  // through the commands of kelvro --serve-ui, then ends it.
  void configure() {
    auto serve = spec({"--serve-ui"});
    serve.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto child = kelvro_testing::Process::start(serve);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait_for_output("}\n", 20s));
    const std::string out = child->output_so_far();
    auto line = kelvro_base::parse_json(out.substr(0, out.find('\n')));
    ASSERT_TRUE(line && line->contains("token")) << out;
    const std::string token = (*line)["token"].get<std::string>();
    const std::string url = (*line)["url"].get<std::string>();
    const auto port_start = url.find(':', 7) + 1;
    httplib::Client client(
        "127.0.0.1", std::stoi(url.substr(port_start, url.find('/', port_start) - port_start)));
    client.set_read_timeout(60, 0);
    const auto call = [&](const std::string& command, const Json& args) {
      auto res = client.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + token}},
                             args.dump(), "application/json");
      if (!res || res->status != 200) return Json{{"ok", false}, {"error", "HTTP failure"}};
      auto parsed = kelvro_base::parse_json(res->body);
      return parsed ? *parsed : Json{{"ok", false}, {"error", "not JSON"}};
    };
    const auto creds = okx_.api_credentials();
    Json r = call("set_subscription",
                  Json{{"serverUrl", signal_->url() + "/"}, {"token", signal_->token()}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    r = call("register_api_key", Json{{"apiKey", std::string(creds.api_key.expose())},
                                      {"secret", std::string(creds.secret.expose())},
                                      {"passphrase", std::string(creds.passphrase.expose())}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    r = call("set_auto_rebalance", Json{{"enabled", true}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    ASSERT_TRUE(child->send_signal(SIGTERM));
    EXPECT_EQ(child->wait().exit_code, 0);
  }

  void publish_today() {
    signal_->publish(kStrategy, kelvro_signal_sim::effective_today({{"AAPL", "0.5"}, {"MSFT", "0.5"}}));
  }

  kelvro_testing::TempDir dir_{"kelvro-hidden-app"};
  std::unique_ptr<kelvro_signal_sim::SignalSim> signal_;
  kelvro_okx_sim::OkxSim okx_;
  kelvro_platform::OsKeyring keyring_{std::string(kelvro_shell::kCustomKeychainService)};
};

TEST_F(HiddenApp, AScheduledRunWhileHiddenTradesAndNotifiesWithoutAWebProcess) {
  ASSERT_NO_FATAL_FAILURE(configure());
  publish_today();

  const fs::path log = dir_.path() / "notifications.jsonl";
  kelvro_testing::ProcessSpec daemon_spec;
  daemon_spec.argv = {"/usr/bin/python3", KELVRO_NOTIFY_DAEMON_SCRIPT, log.string()};
  daemon_spec.keep_stdin_open = true;
  auto daemon = kelvro_testing::Process::start(daemon_spec);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_TRUE(daemon->wait_for_output("ready", 20s));

  auto app = kelvro_testing::Process::start(spec({"--hidden"}));
  ASSERT_TRUE(app) << app.error();
  const pid_t root = app->pid();

  // The scheduler's first tick comes some seconds after the start; until
  // its notification, and after it, no WebKit process runs.
  bool webkit_seen = false;
  const bool notified = desktop_test::wait_until(
      [&] {
        webkit_seen = webkit_seen || webkit_processes(root) != 0;
        for (const auto& n : notifications(log))
          if (n.value("summary", "") == kDoneTitle) return true;
        return false;
      },
      90s);
  ASSERT_TRUE(notified) << "no notification; the app wrote:\n"
                        << (app->send_signal(SIGTERM), app->wait().err);
  EXPECT_FALSE(webkit_seen);
  EXPECT_EQ(webkit_processes(root), 0u);
  // The program does not link WebKit: its web view module loads it at the
  // first show. (The map of a program that is not dumpable is root's to
  // read.)
  const auto hidden_libraries = desktop_test::webkit_libraries_mapped(root);
  ASSERT_TRUE(hidden_libraries.has_value()) << "cannot read /proc/" << root << "/maps";
  EXPECT_EQ(*hidden_libraries, "");
  EXPECT_FALSE(okx_.orders().empty());
  const auto seen = notifications(log);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value("app_name", ""), "Kelvro");

  // A second start hands over: the hidden one shows its window, and with
  // it a web process.
  const auto second = kelvro_testing::run_process(spec({}));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(
      desktop_test::wait_until([&] { return !desktop_test::web_processes(root).empty(); }, 20s));
  EXPECT_NE(desktop_test::webkit_libraries_mapped(root).value_or("").find("libwebkit2gtk-4.1.so"),
            std::string::npos);

  ASSERT_TRUE(app->send_signal(SIGTERM));
  const auto ended = app->wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  daemon->close_stdin();
  (void)daemon->wait();
}

}  // namespace
