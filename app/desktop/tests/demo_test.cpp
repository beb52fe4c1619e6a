// `kelvro --demo` as a child process, as CI and a person start it: no
// display, no session bus, and a home, XDG directories and temporary folder
// of the test's own, which must stay empty.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/src/strategy_catalog.hpp"
#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_base::Json;
using kelvro_testing::Process;
using kelvro_testing::ProcessSpec;

constexpr auto kStartTimeout = std::chrono::seconds(60);

std::string kelvro_program() {
  if (const char* p = std::getenv("KELVRO_APP")) return p;
  const char* build = std::getenv("KELVRO_BUILD_DIR");
  return std::string(build ? build : ".") + "/app/desktop/kelvro";
}

// One answer of the bridge: the HTTP status and, for 200, the body.
struct Reply {
  int status = 0;
  Json body;
};

class Bridge {
 public:
  // From the first line kelvro prints: {"url":"http://127.0.0.1:P/#token=T","token":"T"}.
  static std::optional<Bridge> from_announcement(const std::string& out) {
    auto line = out.substr(0, out.find('\n'));
    auto j = kelvro_base::parse_json(line);
    if (!j || !j->is_object() || !(*j)["url"].is_string() || !(*j)["token"].is_string())
      return std::nullopt;
    const std::string url = (*j)["url"].get<std::string>();
    const auto cut = url.find("/#");
    if (cut == std::string::npos) return std::nullopt;
    return Bridge(url.substr(0, cut), (*j)["token"].get<std::string>());
  }

  Reply call(const std::string& command, const std::string& args = "{}",
             bool with_token = true) const {
    kelvro_base::CurlHttpClient http;
    kelvro_base::HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/ipc/" + command;
    req.body = args;
    req.timeout = std::chrono::seconds(60);
    req.headers.emplace_back("Content-Type", "application/json");
    if (with_token) req.headers.emplace_back("Authorization", "Bearer " + token_);
    auto res = http.send(req);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    if (res->status == 200) {
      if (auto j = kelvro_base::parse_json(res->body)) r.body = *j;
    }
    return r;
  }

  // The result of a command that must succeed.
  Json result(const std::string& command, const std::string& args = "{}") const {
    Reply r = call(command, args);
    EXPECT_EQ(r.status, 200) << command;
    EXPECT_EQ(r.body.value("ok", false), true) << command << ": " << r.body.dump();
    return r.body.contains("result") ? r.body["result"] : Json();
  }

 private:
  Bridge(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}
  std::string base_;
  std::string token_;
};

class DemoTest : public ::testing::Test {
 protected:
  DemoTest() {
    for (const char* d : {"home", "config", "data", "cache", "state", "runtime", "tmp"})
      fs::create_directories(dir_ / d);
  }

  ProcessSpec launch(std::vector<std::string> args) const {
    ProcessSpec s;
    s.argv = {kelvro_program()};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = {
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_STATE_HOME", (dir_ / "state").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        // Endpoints of the user's environment are not the demo's: were
        // they used, nothing would answer here.
        {"KELVRO_SIGNAL_URL", "http://127.0.0.1:9"},
        {"KELVRO_OKX_URL", "http://127.0.0.1:9"},
    };
    s.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return s;
  }

  // Everything found under the test's home, XDG and temporary folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it.depth() > 0) found.push_back(fs::relative(it->path(), dir_.path()).string());
    }
    return found;
  }

  kelvro_testing::TempDir dir_{"kelvro-demo-test"};
};

TEST_F(DemoTest, ExitAfterRunPrintsAnExecutedOutcomeAndLeavesNothingBehind) {
  const auto r = kelvro_testing::run_process(launch({"--demo", "--exit-after-run"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto outcome = kelvro_base::parse_json(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(outcome) << r.out;
  EXPECT_EQ(outcome->value("outcome", ""), "executed") << r.out;
  EXPECT_EQ(outcome->value("artifact_hash", "").rfind("sha256:", 0), 0u) << r.out;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Started headless: the announced address (with its token) or none.
std::optional<Bridge> announced(Process& child) {
  if (!child.wait_for_output("}\n", kStartTimeout)) return std::nullopt;
  return Bridge::from_announcement(child.output_so_far());
}

TEST_F(DemoTest, HeadlessServesASignedInAccountThatTradesEachQuarterAndStopsOnSigterm) {
  auto started = Process::start(launch({"--demo"}));
  ASSERT_TRUE(started) << started.error();
  Process& child = *started;
  auto bridge = announced(child);
  ASSERT_TRUE(bridge) << child.output_so_far();

  const Json state = bridge->result("get_app_state");
  EXPECT_EQ(state.value("configured", false), true) << state.dump();
  EXPECT_EQ(state.value("signed_in", false), true) << state.dump();
  // The demo's own commands sit behind the same token as the others.
  EXPECT_EQ(bridge->call("demo_next_quarter", "{}", false).status, 401);

  const Json first = bridge->result("trigger_manual_run");
  EXPECT_EQ(first.value("outcome", ""), "executed") << first.dump();
  // Nothing new is published by itself.
  const Json again = bridge->result("trigger_manual_run");
  EXPECT_EQ(again.value("outcome", ""), "already_executed") << again.dump();

  const Json demo = bridge->result("get_demo_state");
  EXPECT_GE(demo.value("quarters_left", 0), 1) << demo.dump();
  const Json next = bridge->result("demo_next_quarter");
  EXPECT_EQ(next.value("effective_from", ""), demo.value("next_effective_from", "?"));
  EXPECT_EQ(next.value("quarters_left", -1), demo.value("quarters_left", 0) - 1);
  std::string published;
  for (const auto& s : next.value("strategies", Json::array())) {
    if (s.value("strategy_id", "") == "composite_equal_k10")
      published = s.value("artifact_hash", "");
  }
  const Json second = bridge->result("trigger_manual_run");
  EXPECT_EQ(second.value("outcome", ""), "executed") << second.dump();
  EXPECT_EQ(second.value("artifact_hash", ""), published) << next.dump();
  EXPECT_NE(second.value("artifact_hash", ""), first.value("artifact_hash", ""));

  // The login item is the session's too.
  EXPECT_EQ(bridge->result("set_autostart", R"({"enabled":true})"), Json(true));

  // Signing in again goes through the stand-in without a browser.
  const Json signed_in = bridge->result("begin_oauth");
  EXPECT_EQ(signed_in.value("token_storage", ""), "keyring") << signed_in.dump();

  ASSERT_TRUE(child.send_signal(SIGTERM));
  const auto end = child.wait();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DemoTest, SigintStopsAFreshDemoCleanly) {
  auto started = Process::start(launch({"--demo", "--serve-ui"}));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(announced(*started)) << started->output_so_far();
  ASSERT_TRUE(started->send_signal(SIGINT));
  const auto end = started->wait();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// What the strategy page shows, as the page asks for it: under every card
// a curve over the backtest period the page names, whose cumulative return
// from its first point to its last is the card's, to the last digit.
TEST_F(DemoTest, EveryStrategyCurveCoversTheCardsPeriodAndEndsAtTheCardsReturn) {
  auto started = Process::start(launch({"--demo", "--serve-ui"}));
  ASSERT_TRUE(started) << started.error();
  Process& child = *started;
  auto bridge = announced(child);
  ASSERT_TRUE(bridge) << child.output_so_far();

  using kelvro_base::Decimal;
  const Json cards = bridge->result("get_strategies");
  ASSERT_TRUE(cards.is_array()) << cards.dump();
  ASSERT_EQ(cards.size(), kelvro_shell::kStrategyCatalog.size());
  for (const Json& card : cards) {
    const std::string id = card.value("id", "");
    SCOPED_TRACE(id);
    const Json curve = bridge->result("get_backtest_curve", R"({"strategyId":")" + id + R"("})");
    ASSERT_TRUE(curve.is_object() && curve["points"].is_array()) << curve.dump();
    const Json& points = curve["points"];
    ASSERT_GE(points.size(), 2u);
    EXPECT_EQ(points.front().value("as_of", "").substr(0, 7), kelvro_shell::kBacktestFirstMonth);
    EXPECT_EQ(points.back().value("as_of", "").substr(0, 7), kelvro_shell::kBacktestLastMonth);
    // "+735.11%": last = first × (1 + 7.3511), in exact decimals.
    std::string pct = card.value("total_return_pct", "");
    ASSERT_FALSE(pct.empty());
    ASSERT_EQ(pct.back(), '%') << pct;
    pct.pop_back();
    const auto fraction = Decimal::parse(pct).and_then(
        [](const Decimal& p) { return p.div(Decimal::from_int(100)); });
    const auto first = Decimal::parse(points.front().value("equity", ""));
    const auto last = Decimal::parse(points.back().value("equity", ""));
    ASSERT_TRUE(fraction && first && last) << curve.dump();
    EXPECT_EQ(*last->sub(*first), *first->mul(*fraction))
        << last->to_string() << " after " << first->to_string() << " vs " << pct;
  }

  ASSERT_TRUE(child.send_signal(SIGTERM));
  EXPECT_EQ(child.wait().exit_code, 0);
}

TEST_F(DemoTest, ExitAfterRunNeedsTheDemo) {
  const auto r = kelvro_testing::run_process(launch({"--exit-after-run"}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--exit-after-run은 --demo와 함께 씁니다"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// kelvro carries no demonstration of its own: it runs the program beside
// it, and says so plainly when that is not there.
TEST_F(DemoTest, WithoutTheDemoProgramBesideItSaysWhatIsMissing) {
  const fs::path alone = dir_ / "alone";
  fs::create_directories(alone);
  fs::copy_file(kelvro_program(), alone / "kelvro");
  ProcessSpec s = launch({"--demo", "--exit-after-run"});
  s.argv[0] = (alone / "kelvro").string();
  const auto r = kelvro_testing::run_process(s);
  fs::remove_all(alone);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("데모 프로그램이 없습니다: " + (alone / "kelvro-demo-app").string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The window needs a display; without one the program says so, points at
// the headless way, and leaves nothing behind.
TEST_F(DemoTest, TheWindowWithoutADisplaySaysHowToRunHeadless) {
  const auto r = kelvro_testing::run_process(launch({}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("디스플레이를 열 수 없음 (창 없이 쓰려면 kelvro --serve-ui)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
