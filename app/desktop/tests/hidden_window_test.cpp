// The window while hidden: desktop_test_host with the release delay
// shortened, under a real display and session bus (scripts/desktop-tests.sh;
// elsewhere it skips). A hidden window keeps no web view, so none of
// WebKit's processes run, and a window never shown has not even loaded
// WebKit's libraries; showing it makes a new view whose page gets its
// state from the application.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/desktop/tests/host_driver.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::Host;
using desktop_test::HostConfig;
using desktop_test::kNetworkProcessName;
using desktop_test::kWebProcessName;
using desktop_test::wait_until;
using desktop_test::webkit_libraries_mapped;
using desktop_test::web_processes;
using namespace std::chrono_literals;

// Every WebKit process of the host: web and network.
std::size_t webkit_processes(Host& host) {
  const pid_t root = host.process().pid();
  return web_processes(root, kWebProcessName).size() +
         web_processes(root, kNetworkProcessName).size();
}

bool webkit_gone(Host& host, std::chrono::milliseconds timeout = 20s) {
  return wait_until([&] { return webkit_processes(host) == 0; }, timeout);
}

// How long after `since` the window first showed more than one colour
// (the page drawn), taking a shot into `png` until it does; none when it
// stayed blank for `timeout`.
std::optional<std::chrono::milliseconds> first_paint(Host& host, const fs::path& png,
                                                     std::chrono::steady_clock::time_point since,
                                                     std::chrono::milliseconds timeout = 15s) {
  std::optional<std::chrono::milliseconds> at;
  wait_until(
      [&] {
        auto deviation = host.window_shot(png.string());
        if (!deviation || *deviation <= 3.0) return false;
        at = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - since);
        return true;
      },
      timeout);
  return at;
}

// The state the page got from the application through the bridge.
std::string page_app_state(Host& host) {
  return host.eval(
      "return kelvroHost.invoke('get_app_state').then(s => s.state, e => 'error:' + e.message)");
}

void keep_for_a_person(const fs::path& png, const char* name) {
  std::error_code ec;
  fs::copy_file(png, fs::path("/tmp") / name, fs::copy_options::overwrite_existing, ec);
}

TEST(HiddenWindow, StartedHiddenItRunsNoWebKitUntilShownAndDropsThemAgainWhenHidden) {
  KELVRO_NEED_DESKTOP();
  kelvro_testing::TempDir dir{"kelvro-hidden"};
  HostConfig config;
  config.args = {"--hidden"};
  config.hidden_allowed = true;
  config.hide_on_close = true;
  config.release_ms = 1500;
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.visible(), false);
  EXPECT_EQ(host.has_view(), false);
  EXPECT_EQ(webkit_processes(host), 0u);
  // Nothing starts one later either while the window stays hidden.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(webkit_processes(host), 0u);
  EXPECT_EQ(host.eval("return 1").rfind("EVAL-ERROR", 0), 0u);
  // The host links the desktop layer as the application does, and the
  // window loads WebKit with the web view module only when first shown.
  const pid_t pid = host.process().pid();
  const auto hidden_libraries = webkit_libraries_mapped(pid);
  ASSERT_TRUE(hidden_libraries.has_value()) << "cannot read /proc/" << pid << "/maps";
  EXPECT_EQ(*hidden_libraries, "");

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("show " + std::to_string(round));
    const fs::path png = dir.path() / ("shown-" + std::to_string(round) + ".png");
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.control("Show"));
    ASSERT_TRUE(host.wait_visible(true));
    const auto painted = first_paint(host, png, asked);
    ASSERT_TRUE(painted.has_value()) << "the window stayed blank";
    std::printf("first paint %d: %lld ms after the show\n", round,
                static_cast<long long>(painted->count()));
    // Generous for a loaded machine: what is measured is printed above.
    EXPECT_LT(*painted, 10s);
    EXPECT_EQ(host.page_status(), "ok");
    EXPECT_EQ(page_app_state(host), "unconfigured");
    EXPECT_EQ(web_processes(host.process().pid()).size(), 1u);
    const auto libraries = webkit_libraries_mapped(pid);
    EXPECT_NE(libraries.value_or("").find("libwebkit2gtk-4.1.so"), std::string::npos);
    keep_for_a_person(png,
                      round == 1 ? "kelvro-window-first-show.png" : "kelvro-window-recreated.png");

    // Closed (hidden, the switch on): the view lasts the delay, then goes
    // with every WebKit process.
    ASSERT_TRUE(host.control("Close"));
    ASSERT_TRUE(host.wait_visible(false));
    EXPECT_TRUE(webkit_gone(host)) << webkit_processes(host) << " WebKit processes left";
    EXPECT_EQ(host.has_view(), false);
  }
  EXPECT_TRUE(host.wait_output("숨긴 창의 웹 화면 해제"));
  EXPECT_EQ(host.visible(), false);
}

TEST(HiddenWindow, AShowBeforeTheDelayRanOutKeepsThePageAsItWas) {
  KELVRO_NEED_DESKTOP();
  HostConfig config;
  config.hide_on_close = true;
  config.release_ms = 2500;
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  ASSERT_TRUE(wait_until([&] { return web_processes(host.process().pid()).size() == 1; }, 20s));
  const pid_t web = web_processes(host.process().pid())[0];
  ASSERT_EQ(host.eval("window.__mark = 'kept'; return 'marked'"), "marked");

  ASSERT_TRUE(host.control("Close"));
  ASSERT_TRUE(host.wait_visible(false));
  ASSERT_TRUE(host.control("Show"));
  ASSERT_TRUE(host.wait_visible(true));
  // Past the delay the page is still the same one in the same process.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(host.has_view(), true);
  EXPECT_EQ(web_processes(host.process().pid()), std::vector<pid_t>{web});
  EXPECT_EQ(host.eval("return String(window.__mark)"), "kept");

  // Hidden again, the delay counts from that hide.
  ASSERT_TRUE(host.control("Hide"));
  ASSERT_TRUE(host.wait_visible(false));
  EXPECT_TRUE(webkit_gone(host));
  EXPECT_EQ(host.has_view(), false);
}

TEST(HiddenWindow, TheReloadLimitCountsAcrossRecreatedViews) {
  KELVRO_NEED_DESKTOP();
  HostConfig config;
  config.max_reloads = 1;
  config.release_ms = 500;
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_EQ(host.page_status(), "ok");
  const auto one_web_process = [&] {
    pid_t found = 0;
    wait_until(
        [&] {
          const auto pids = web_processes(host.process().pid());
          found = pids.size() == 1 ? pids[0] : 0;
          return found != 0;
        },
        20s);
    return found;
  };

  // The first death is reloaded...
  pid_t web = one_web_process();
  ASSERT_NE(web, 0);
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto pids = web_processes(host.process().pid());
        return pids.size() == 1 && pids[0] != web;
      },
      20s));
  ASSERT_EQ(host.page_status(), "ok");

  // ...the view is dropped and made again within the minute...
  ASSERT_TRUE(host.control("Hide"));
  ASSERT_TRUE(host.wait_visible(false));
  ASSERT_TRUE(webkit_gone(host));
  ASSERT_TRUE(host.control("Show"));
  ASSERT_EQ(host.page_status(), "ok");

  // ...and the next death in the new view is past the limit: the message.
  web = one_web_process();
  ASSERT_NE(web, 0);
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return host.showing() == "message"; }, 10s)) << host.showing();
  EXPECT_TRUE(host.wait_output("reload=no", 5s));

  // Released while the message showed, the next view shows the page.
  ASSERT_TRUE(host.control("Hide"));
  ASSERT_TRUE(host.wait_visible(false));
  ASSERT_TRUE(webkit_gone(host));
  ASSERT_TRUE(host.control("Show"));
  EXPECT_EQ(host.page_status(), "ok");
  EXPECT_EQ(host.showing(), "page");
}

}  // namespace
