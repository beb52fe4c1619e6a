// The window as the application runs it: desktop_test_host with a stub
// dispatcher, under a real display and session bus (scripts/desktop-tests.sh
// runs this under dbus-run-session and xvfb-run; without them it skips).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/desktop/tests/host_driver.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::Host;
using desktop_test::HostConfig;
using namespace std::chrono_literals;

TEST(DesktopWindow, PageShowsTheAnswerOfItsFirstCommand) {
  KELVRO_NEED_DESKTOP();
  Host host(HostConfig{});
  ASSERT_TRUE(host.wait_ready());
  EXPECT_EQ(host.page_status(), "ok");
  EXPECT_EQ(host.eval("return document.getElementById('heartbeat').textContent"),
            "앱 응답 정상 · 서버 연결과 별개");
  EXPECT_EQ(host.eval("return document.title + '|' + document.documentElement.lang"), "Kelvro|ko");
  EXPECT_EQ(host.visible(), true);
}

TEST(DesktopWindow, InvokeSettlesEveryCallWithTheAnswerOrTheErrorText) {
  KELVRO_NEED_DESKTOP();
  Host host(HostConfig{});
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  const std::string rejected =
      ".then(r => 'resolved:' + JSON.stringify(r), "
      "e => (e instanceof Error) + ':' + e.message)";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"nested arguments and unicode round-trip",
       // Compared with its keys in order: the engine's property order of a
       // parsed answer is not what this row is about.
       "return kelvroHost.invoke('test_echo', {a: [1, '둘', null], b: {c: true}, d: 'x\"y'})"
       ".then(r => 'resolved:' + JSON.stringify(r, Object.keys(r).concat(['c']).sort()),"
       " e => (e instanceof Error) + ':' + e.message)",
       R"(resolved:{"a":[1,"둘",null],"b":{"c":true},"d":"x\"y"})"},
      {"no arguments arrive as none", "return kelvroHost.invoke('test_echo')" + rejected,
       "resolved:null"},
      {"an unknown command rejects with the dispatcher's text",
       "return kelvroHost.invoke('no_such', {})" + rejected, "true:알 수 없는 명령: no_such"},
      {"a command the dispatcher never answers still settles",
       "return kelvroHost.invoke('test_drop', {})" + rejected, "true:명령이 응답하지 않음"},
      {"an answer that is not JSON rejects",
       "return kelvroHost.invoke('test_bad_json', {})" + rejected,
       "true:명령의 응답이 JSON이 아님"},
      {"a command that is not a string rejects", "return kelvroHost.invoke(42, {})" + rejected,
       "true:command must be a string"},
      {"a slow command does not hold up a fast one",
       "const order = []; const slow = kelvroHost.invoke('test_slow').then(() => "
       "order.push('slow'));"
       "return kelvroHost.invoke('test_echo', {}).then(() => order.push('fast'))"
       ".then(() => slow).then(() => order.join(','))",
       "fast,slow"},
      {"the host says what it is", "return kelvroHost.kind", "window"},
      {"the host object cannot be replaced",
       "try { window.kelvroHost = null; } catch (e) {} try { kelvroHost.invoke = null; } catch (e) "
       "{}"
       "return Object.isFrozen(kelvroHost) + ':' + typeof kelvroHost.invoke",
       "true:function"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.eval(c.body), c.want) << c.name;
  }
  // Arguments travel as JSON: what JSON drops is dropped, what it cannot
  // write is refused in the page rather than lost on the way.
  EXPECT_EQ(host.eval("return kelvroHost.invoke('test_echo', {f() {}, n: 1})" + rejected),
            R"(resolved:{"n":1})");
  for (const char* bad : {"const a = {}; a.self = a; return kelvroHost.invoke('test_echo', a)",
                          "return kelvroHost.invoke('test_echo', {n: 1n})"}) {
    const std::string r = host.eval(bad + rejected);
    EXPECT_EQ(r.rfind("true:", 0), 0u) << bad << " -> " << r;
  }
  // A page script posting to the handler directly cannot pass anything but
  // JSON text as the arguments.
  EXPECT_EQ(host.eval("return window.webkit.messageHandlers.kelvro.postMessage("
                      "{command: 'test_echo', args: {raw: true}})" +
                      rejected),
            "true:잘못된 호출: 인자가 JSON 텍스트가 아님");
  EXPECT_EQ(host.eval("return window.webkit.messageHandlers.kelvro.postMessage('get_app_state')" +
                      rejected),
            "true:잘못된 호출: command가 문자열이 아님");
}

TEST(DesktopWindow, ContentPolicyAllowsOnlyWhatTheUiShips) {
  KELVRO_NEED_DESKTOP();
  Host host(HostConfig{});
  ASSERT_TRUE(host.wait_ready());
  // The page's own inline script ran (its hash is allowed)...
  ASSERT_EQ(host.page_status(), "ok");
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"an injected inline script does not run",
       "const s = document.createElement('script'); s.textContent = 'window.__injected = 1';"
       "document.body.appendChild(s); return String(window.__injected)",
       "undefined"},
      {"eval is refused", "try { return String(eval('1 + 1')); } catch (e) { return e.name; }",
       "EvalError"},
      {"no request leaves the page",
       "return fetch('https://example.com/').then(() => 'fetched', () => 'blocked')", "blocked"},
      {"not even to its own files",
       "return fetch('index.html').then(() => 'fetched', () => 'blocked')", "blocked"},
      {"the page is a secure context", "return String(window.isSecureContext)", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(host.eval(c.body), c.want) << c.name;
}

TEST(DesktopWindow, NavigationStaysInsideTheUi) {
  KELVRO_NEED_DESKTOP();
  Host host(HostConfig{});
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  for (const char* target : {"https://example.com/", "http://127.0.0.1:9/", "file:///etc/passwd",
                             "kelvro://other/index.html", "about:blank"}) {
    ASSERT_EQ(host.eval(std::string("location.href = '") + target + "'; return 'asked'"), "asked")
        << target;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.eval("return location.href"), "kelvro://app/index.html") << target;
  }
  // Nor do new windows open.
  EXPECT_EQ(host.eval("return String(window.open('https://example.com/'))"), "null");
}

TEST(DesktopWindow, SnapshotShowsThePage) {
  KELVRO_NEED_DESKTOP();
  kelvro_testing::TempDir dir{"kelvro-window"};
  Host host(HostConfig{});
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  const fs::path png = dir.path() / "window.png";
  auto deviation = host.snapshot(png.string());
  ASSERT_TRUE(deviation.has_value()) << deviation.error();
  // A blank window is one colour; text on the page spreads the brightness.
  EXPECT_GT(*deviation, 3.0);
  ASSERT_TRUE(fs::exists(png));
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  // Kept for a person to look at.
  std::error_code ec;
  fs::copy_file(png, "/tmp/kelvro-window.png", fs::copy_options::overwrite_existing, ec);
}

// The one web process of the host's page, once there is exactly one that
// is not `old`.
pid_t wait_for_new_web_process(Host& host, pid_t old) {
  pid_t found = 0;
  desktop_test::wait_until(
      [&] {
        const auto pids = desktop_test::web_processes(host.process().pid());
        found = pids.size() == 1 && pids[0] != old ? pids[0] : 0;
        return found != 0;
      },
      20s);
  return found;
}

// Kills the page's web process as the kernel's out-of-memory killer would;
// the pid it killed, or 0 when there was none.
pid_t kill_web_process(Host& host) {
  const auto pids = desktop_test::web_processes(host.process().pid());
  if (pids.size() != 1) return 0;
  return ::kill(pids[0], SIGKILL) == 0 ? pids[0] : 0;
}

TEST(DesktopWindow, ADeadWebProcessIsReplacedAndThePageDrawnAgain) {
  KELVRO_NEED_DESKTOP();
  kelvro_testing::TempDir dir{"kelvro-window"};
  HostConfig config;
  config.crash_dir = dir.path().string();
  config.hide_on_close = true;
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  pid_t web = wait_for_new_web_process(host, 0);
  ASSERT_NE(web, 0);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    // Marks this page, so the one after is seen to be a new load.
    ASSERT_EQ(host.eval("window.__beforeKill = 1; return 'marked'"), "marked");
    ASSERT_EQ(kill_web_process(host), web);
    const pid_t next = wait_for_new_web_process(host, web);
    ASSERT_NE(next, 0) << host.process().output_so_far();
    web = next;
    EXPECT_EQ(host.page_status(), "ok");
    EXPECT_EQ(host.eval("return String(window.__beforeKill)"), "undefined");
    EXPECT_EQ(host.showing(), "page");
  }
  // The page as a person sees it on the display, not only as WebKit has
  // it: kept for a person to look at.
  // The new web process answers scripts before its first frame reaches the
  // display: a blank shot is taken again for a few seconds before it counts.
  const fs::path png = dir.path() / "after-kills.png";
  auto deviation = host.window_shot(png.string());
  for (int tries = 0; tries < 20 && deviation && *deviation <= 3.0; ++tries) {
    std::this_thread::sleep_for(250ms);
    deviation = host.window_shot(png.string());
  }
  ASSERT_TRUE(deviation.has_value()) << deviation.error();
  EXPECT_GT(*deviation, 3.0);
  std::error_code ec;
  fs::copy_file(png, "/tmp/kelvro-window-after-kills.png", fs::copy_options::overwrite_existing,
                ec);

  // The application lives on; no crash was recorded, and it still ends
  // the ordinary way.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "crash-record")));
  EXPECT_EQ(host.visible(), true);
  ASSERT_TRUE(host.control("Close"));
  EXPECT_TRUE(host.wait_visible(false));
  EXPECT_EQ(host.page_status(), "ok");
  EXPECT_EQ(host.eval("return kelvroHost.invoke('test_set_hide_on_close', {enabled: false})"
                      ".then(String)"),
            "false");
  ASSERT_TRUE(host.control("Show"));
  ASSERT_TRUE(host.wait_visible(true));
  ASSERT_TRUE(host.control("Close"));
  const auto r = host.wait_exit();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "crash-record")));

  // Each death was told once, and each brought a reload.
  std::size_t told = 0;
  for (auto at = r.out.find("웹 프로세스 종료"); at != std::string::npos;
       at = r.out.find("웹 프로세스 종료", at + 1))
    ++told;
  EXPECT_EQ(told, 2u) << r.out;
  EXPECT_EQ(r.out.find("reload=no"), std::string::npos) << r.out;
}

TEST(DesktopWindow, PastTheReloadLimitAMessageOffersAReload) {
  KELVRO_NEED_DESKTOP();
  kelvro_testing::TempDir dir{"kelvro-window"};
  HostConfig config;
  config.crash_dir = dir.path().string();
  config.max_reloads = 1;
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  pid_t web = wait_for_new_web_process(host, 0);
  ASSERT_NE(web, 0);

  // The first death within the minute is reloaded...
  ASSERT_EQ(kill_web_process(host), web);
  web = wait_for_new_web_process(host, web);
  ASSERT_NE(web, 0);
  ASSERT_EQ(host.page_status(), "ok");

  // ...the next is not: the window says so, with a button.
  ASSERT_EQ(kill_web_process(host), web);
  ASSERT_TRUE(desktop_test::wait_until([&] { return host.showing() == "message"; }, 10s))
      << host.showing();
  const fs::path png = dir.path() / "stopped.png";
  auto deviation = host.window_shot(png.string());
  ASSERT_TRUE(deviation.has_value()) << deviation.error();
  EXPECT_GT(*deviation, 3.0);  // the text and the button, not an empty window
  std::error_code ec;
  fs::copy_file(png, "/tmp/kelvro-window-stopped.png", fs::copy_options::overwrite_existing, ec);
  EXPECT_TRUE(host.wait_output("reload=no", 5s));
  EXPECT_EQ(host.visible(), true);

  // Pressing it brings the page back in a new web process.
  ASSERT_TRUE(host.press_reload());
  EXPECT_NE(wait_for_new_web_process(host, web), 0);
  EXPECT_EQ(host.page_status(), "ok");
  EXPECT_EQ(host.showing(), "page");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "crash-record")));
}

TEST(DesktopWindow, HiddenStartNeedsTheWholeArgumentAndThePredicate) {
  KELVRO_NEED_DESKTOP();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool allowed;
    bool want_visible;
  };
  const Case cases[] = {
      {"--hidden while allowed", {"--hidden"}, true, false},
      {"--hidden while not allowed", {"--hidden"}, false, true},
      {"at a later position", {"--verbose", "extra", "--hidden"}, true, false},
      {"a longer argument is not it", {"--hidden-later"}, true, true},
      {"nor one with a value", {"--hidden=1"}, true, true},
      {"no arguments", {}, true, true},
  };
  for (const auto& c : cases) {
    HostConfig config;
    config.args = c.args;
    config.hidden_allowed = c.allowed;
    Host host(config);
    ASSERT_TRUE(host.wait_ready()) << c.name;
    EXPECT_EQ(host.visible(), c.want_visible) << c.name;
    // A shown window has its page running; a hidden start makes no view.
    if (c.want_visible) {
      EXPECT_EQ(host.page_status(), "ok") << c.name;
    } else {
      EXPECT_EQ(host.has_view(), false) << c.name;
    }
  }
}

TEST(DesktopWindow, ASecondStartShowsTheFirstWindowAndExitsZero) {
  KELVRO_NEED_DESKTOP();
  HostConfig config;
  config.args = {"--hidden"};
  config.hidden_allowed = true;
  Host first(config);
  ASSERT_TRUE(first.wait_ready());
  ASSERT_EQ(first.visible(), false);

  HostConfig again = config;
  again.args = {};
  Host second(again);
  ASSERT_TRUE(second.started());
  const auto r = second.wait_exit(20s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("READY"), std::string::npos) << r.out;

  EXPECT_TRUE(first.wait_visible(true));
  // The window handed over to was started hidden, without a page: it makes
  // one now.
  EXPECT_EQ(first.page_status(), "ok");
}

TEST(DesktopWindow, ClosingHidesWhileTheSwitchIsOnAndQuitsOtherwise) {
  KELVRO_NEED_DESKTOP();
  HostConfig config;
  config.hide_on_close = true;
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.visible(), true);

  ASSERT_TRUE(host.control("Close"));
  EXPECT_TRUE(host.wait_visible(false));
  // Still running: the page answers.
  EXPECT_EQ(host.page_status(), "ok");

  // The switch is read at each close, not at start.
  EXPECT_EQ(host.eval("return kelvroHost.invoke('test_set_hide_on_close', {enabled: false})"
                      ".then(String)"),
            "false");
  ASSERT_TRUE(host.control("Show"));
  ASSERT_TRUE(host.wait_visible(true));
  ASSERT_TRUE(host.control("Close"));
  const auto r = host.wait_exit();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("EXIT 0"), std::string::npos) << r.out;
}

TEST(DesktopWindow, OtherThreadsReachTheWindowThroughPost) {
  KELVRO_NEED_DESKTOP();
  Host host(HostConfig{});
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  ASSERT_EQ(host.visible(), true);
  EXPECT_EQ(host.eval("return kelvroHost.invoke('test_hide_via_post').then(String)"), "true");
  EXPECT_TRUE(host.wait_visible(false));
}

TEST(DesktopWindow, AFailedSetupEndsTheProcess) {
  KELVRO_NEED_DESKTOP();
  HostConfig config;
  config.fail_startup = "데이터 폴더를 찾을 수 없음";
  Host host(config);
  ASSERT_TRUE(host.started());
  const auto r = host.wait_exit();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Kelvro 셸 설정 실패: 데이터 폴더를 찾을 수 없음"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("READY"), std::string::npos) << r.out;
}

}  // namespace
