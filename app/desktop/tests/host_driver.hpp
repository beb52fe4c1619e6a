// Starting desktop_test_host and driving it over the session bus: the
// window and tray tests' shared helpers. The host is reached at its
// application id, the well-known name its single-instance claim owns.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/result.hpp"
#include "testing/src/process.hpp"

namespace desktop_test {

using namespace std::chrono_literals;

inline bool desktop_required() {
  const char* v = std::getenv("KELVRO_REQUIRE_DESKTOP");
  return v && std::string(v) == "1";
}

// Why these tests cannot run here, or "" when they can. They open windows
// and claim the panel's watcher name, so they run only in the private bus
// and display scripts/desktop-tests.sh makes, never on a user's desktop.
inline std::string missing_session() {
  const char* marker = std::getenv("KELVRO_DESKTOP_SESSION");
  if (!marker || std::string(marker) != "1") return "not in a private desktop session";
  if (!std::getenv("DISPLAY")) return "no DISPLAY";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "no session bus";
  if (!std::getenv("KELVRO_DESKTOP_HOST")) return "KELVRO_DESKTOP_HOST is not set";
  return "";
}

#define KELVRO_NEED_DESKTOP()                                    \
  do {                                                           \
    const std::string why_ = ::desktop_test::missing_session();  \
    if (!why_.empty()) {                                         \
      if (::desktop_test::desktop_required()) FAIL() << why_;    \
      GTEST_SKIP() << why_ << " (run scripts/desktop-tests.sh)"; \
    }                                                            \
  } while (0)

// A fresh application id, so runs never meet each other's instance.
inline std::string unique_app_id() {
  static int counter = 0;
  return "io.kelvro.KelvroTest.p" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
}

struct HostConfig {
  std::string app_id = unique_app_id();
  bool tray = false;
  bool hide_on_close = false;
  bool hidden_allowed = false;
  std::string fail_startup;
  std::vector<std::string> args;
  std::string crash_dir;  // set: the crash handlers write their record here
  int max_reloads = -1;   // set: the automatic reloads allowed a minute
  std::string tray_text;  // set: the tray's title and tooltip
  int release_ms = -1;    // set: how long hidden before the web view is dropped
};

inline kelvro_testing::ProcessSpec host_spec(const HostConfig& c) {
  kelvro_testing::ProcessSpec spec;
  spec.argv = {std::getenv("KELVRO_DESKTOP_HOST")};
  spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
  spec.env = {{"KELVRO_HOST_APP_ID", c.app_id},
              {"KELVRO_HOST_TRAY", c.tray ? "1" : "0"},
              {"KELVRO_HOST_HIDE_ON_CLOSE", c.hide_on_close ? "1" : "0"},
              {"KELVRO_HOST_HIDDEN_ALLOWED", c.hidden_allowed ? "1" : "0"},
              {"NO_AT_BRIDGE", "1"}};
  if (!c.fail_startup.empty()) spec.env["KELVRO_HOST_FAIL_STARTUP"] = c.fail_startup;
  if (!c.crash_dir.empty()) spec.env["KELVRO_HOST_CRASH_DIR"] = c.crash_dir;
  if (c.max_reloads >= 0) spec.env["KELVRO_HOST_MAX_RELOADS"] = std::to_string(c.max_reloads);
  if (!c.tray_text.empty()) spec.env["KELVRO_HOST_TRAY_TEXT"] = c.tray_text;
  if (c.release_ms >= 0) spec.env["KELVRO_HOST_RELEASE_MS"] = std::to_string(c.release_ms);
  return spec;
}

// The kernel keeps 15 characters of a process's name.
inline constexpr const char* kWebProcessName = "WebKitWebProces";
inline constexpr const char* kNetworkProcessName = "WebKitNetworkPr";

// The WebKit processes of a kind (by default the web processes) started
// below `root` (through the sandbox, they are its grandchildren or further
// down), found in /proc by their name.
inline std::vector<pid_t> web_processes(pid_t root, const char* kind = kWebProcessName) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    const pid_t pid = std::atoi(dir.c_str());
    name[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind(kind, 0) != 0) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The WebKit libraries (WebKit's own and JavaScriptCore) mapped into
// `pid`, one path a line, "" when none is; none when its map could not be
// read (kelvro is not dumpable: only root reads it).
inline std::optional<std::string> webkit_libraries_mapped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  std::string line;
  std::string found;
  bool read_any = false;
  while (std::getline(in, line)) {
    read_any = true;
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find("libwebkit2gtk") == std::string::npos &&
        path.find("libjavascriptcoregtk") == std::string::npos)
      continue;
    if (found.find(path + "\n") == std::string::npos) found += path + "\n";
  }
  if (!read_any) return std::nullopt;
  return found;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The session bus, as the test process sees it.
class Bus {
 public:
  Bus() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
  ~Bus() {
    if (bus_) g_object_unref(bus_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  GDBusConnection* get() const { return bus_; }

  // One method call; the error is the D-Bus error's message.
  kelvro_base::Result<GVariant*, std::string> call(const std::string& dest, const char* path,
                                                   const char* iface, const char* method,
                                                   GVariant* params, int timeout_ms = 10000) {
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, params, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
    if (!r) {
      std::string text = err ? err->message : "no reply";
      if (err) g_error_free(err);
      return kelvro_base::fail(std::move(text));
    }
    return r;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

// A running host: the process and its control object.
class Host {
 public:
  explicit Host(HostConfig config) : config_(std::move(config)) {
    auto p = kelvro_testing::Process::start(host_spec(config_));
    if (p) proc_.emplace(std::move(*p));
  }

  bool started() const { return proc_.has_value(); }
  const std::string& app_id() const { return config_.app_id; }
  kelvro_testing::Process& process() { return *proc_; }

  bool wait_ready() { return proc_ && proc_->wait_for_output("READY ", 30s); }
  bool wait_output(std::string_view text, std::chrono::milliseconds timeout = 15s) {
    return proc_ && proc_->wait_for_output(text, timeout);
  }

  // Waits for the host to end on its own; kills it after `timeout`.
  kelvro_testing::ProcessResult wait_exit(std::chrono::milliseconds timeout = 20s) {
    if (!proc_) return {};
    if (!proc_->wait_for_output("EXIT ", timeout)) proc_->send_signal(SIGKILL);
    return proc_->wait();
  }

  // What the function body returned, as text; a failure reads
  // "EVAL-ERROR: …", so comparisons show it.
  std::string eval(const std::string& body) {
    auto r = bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", "Eval",
                       g_variant_new("(s)", body.c_str()));
    if (!r) return "EVAL-ERROR: " + r.error();
    const gchar* s = nullptr;
    g_variant_get(*r, "(&s)", &s);
    std::string out = s ? s : "";
    g_variant_unref(*r);
    return out;
  }

  // The page's text once its own script has shown the first answer.
  std::string page_status() {
    std::string status;
    wait_until(
        [&] {
          // The page's heartbeat turns to the answered state once its
          // first state poll came back through the bridge.
          status = eval(
              "const t = document.getElementById('heartbeat')?.textContent ?? 'none';"
              "return t.startsWith('앱 응답 정상') ? 'ok' : t");
          return status == "ok";
        },
        20s);
    return status;
  }

  std::optional<bool> visible() {
    auto r =
        bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", "Visible", nullptr);
    if (!r) return std::nullopt;
    gboolean v = FALSE;
    g_variant_get(*r, "(b)", &v);
    g_variant_unref(*r);
    return v != FALSE;
  }

  bool wait_visible(bool want, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return visible() == want; }, timeout);
  }

  bool control(const char* method) {
    auto r =
        bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", method, nullptr);
    if (r) g_variant_unref(*r);
    return r.has_value();
  }

  // Whether the window has a web view; none when the call failed.
  std::optional<bool> has_view() {
    auto r =
        bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", "HasView", nullptr);
    if (!r) return std::nullopt;
    gboolean v = FALSE;
    g_variant_get(*r, "(b)", &v);
    g_variant_unref(*r);
    return v != FALSE;
  }

  // "page", or "message" when the window shows the message in its place.
  std::string showing() {
    auto r =
        bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", "Showing", nullptr);
    if (!r) return "ERROR: " + r.error();
    const gchar* s = nullptr;
    g_variant_get(*r, "(&s)", &s);
    std::string out = s ? s : "";
    g_variant_unref(*r);
    return out;
  }

  // Presses the message's reload button; false when it is not on screen.
  bool press_reload() {
    auto r = bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", "PressReload",
                       nullptr);
    if (!r) return false;
    gboolean pressed = FALSE;
    g_variant_get(*r, "(b)", &pressed);
    g_variant_unref(*r);
    return pressed != FALSE;
  }

  // The window's pixels as the display has them, written to `path`.
  kelvro_base::Result<double, std::string> window_shot(const std::string& path) {
    auto r = bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", "WindowShot",
                       g_variant_new("(s)", path.c_str()));
    if (!r) return kelvro_base::fail(r.error());
    double d = 0;
    g_variant_get(*r, "(d)", &d);
    g_variant_unref(*r);
    if (d < 0) return kelvro_base::fail(std::string("no window to capture"));
    return d;
  }

  kelvro_base::Result<double, std::string> snapshot(const std::string& path) {
    auto r = bus_.call(config_.app_id, "/io/kelvro/TestHost", "io.kelvro.TestHost", "Snapshot",
                       g_variant_new("(s)", path.c_str()));
    if (!r) return kelvro_base::fail(r.error());
    double d = 0;
    g_variant_get(*r, "(d)", &d);
    g_variant_unref(*r);
    return d;
  }

  Bus& bus() { return bus_; }

 private:
  HostConfig config_;
  std::optional<kelvro_testing::Process> proc_;
  Bus bus_;
};

}  // namespace desktop_test
