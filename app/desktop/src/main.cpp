// kelvro: the desktop application, or with --serve-ui the same application
// without a window, its pages served on loopback for any browser.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/src/desktop.hpp"
#include "app/desktop/src/ui_assets.hpp"
#include "app/shell/src/bridge.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/lib.hpp"
#include "app/shell/src/telemetry.hpp"
#include "base/src/log.hpp"

namespace {

using kelvro_shell::Application;
using kelvro_shell::StartupError;

constexpr std::string_view kUsage =
    "사용법: kelvro [--hidden]\n"
    "       kelvro --serve-ui [--port N]\n"
    "\n"
    "  --hidden      자동 리밸런싱이 켜져 있으면 창 없이 트레이로 시작합니다\n"
    "  --serve-ui    창 없이 127.0.0.1에서 화면을 제공합니다(첫 줄에 접속 주소 출력)\n"
    "  --port N      --serve-ui의 포트(기본: 빈 포트)\n"
    "  --version     버전을 출력합니다\n";

struct Arguments {
  bool serve_ui = false;
  std::uint16_t port = 0;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;
};

Arguments parse_arguments(const std::vector<std::string>& args) {
  Arguments out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--serve-ui") {
      out.serve_ui = true;
    } else if (a == "--port") {
      if (i + 1 >= args.size()) {
        out.error = "--port 뒤에 포트 번호가 필요합니다";
        break;
      }
      const std::string& v = args[++i];
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (ec != std::errc() || end != v.data() + v.size() || value == 0 || value > 65535) {
        out.error = "--port는 1에서 65535 사이의 숫자여야 합니다: " + v;
        break;
      }
      out.port = static_cast<std::uint16_t>(value);
    } else if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--version") {
      out.version = true;
    } else if (a == "--hidden") {
      // The window decides (hidden start needs automatic rebalancing on).
    } else {
      // Unknown arguments are left alone: the desktop environment may pass
      // its own, and an autostart entry from a newer version may too.
    }
  }
  if (out.port != 0 && !out.serve_ui && !out.error) out.error = "--port는 --serve-ui와 함께 씁니다";
  return out;
}

// Diagnostic lines on standard error, secrets never being fields.
void install_stderr_log() {
  kelvro_base::log::set_sink([](const kelvro_base::log::Record& r) {
    if (r.level == kelvro_base::log::Level::Debug) return;
    std::string line = "[" + std::string(kelvro_base::log::level_name(r.level)) + " " + r.target +
                       "] " + r.message;
    for (const auto& f : r.fields) line += " " + f.name + "=" + f.value;
    line += "\n";
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

std::optional<kelvro_shell::UiAsset> embedded_asset(std::string_view path) {
  auto bytes = kelvro_desktop::ui_asset(path);
  if (!bytes) return std::nullopt;
  return kelvro_shell::UiAsset{std::move(*bytes), kelvro_desktop::ui_mime_type(path)};
}

// Startup failures: a data directory that cannot be resolved and a second
// Kelvro are plain errors; an engine that cannot be opened is fatal and
// reported (once as "startup" already, once more as the fatal stop).
int startup_failed(const StartupError& e) {
  if (e.kind == StartupError::Kind::Engine) kelvro_shell::fatal_stop(e.text);
  std::cerr << "kelvro: " << e.text << "\n";
  return 1;
}

int run_headless(kelvro_shell::StartupOptions options, std::uint16_t port) {
  // SIGINT and SIGTERM are taken by sigwait below: blocked before any thread
  // starts, so every thread inherits the mask and none is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = kelvro_shell::start_application(std::move(options));
  if (!started) return startup_failed(started.error());
  Application& app = *started;

  kelvro_shell::BridgeOptions bridge_options;
  bridge_options.port = port;
  auto bridge = kelvro_shell::UiBridge::start(app.surface, embedded_asset,
                                              kelvro_shell::new_bridge_token(), bridge_options);
  if (!bridge) {
    std::cerr << "kelvro: " << bridge.error() << "\n";
    return 1;
  }
  // The first line is for whoever started us (a script or a person): the
  // address with its token. Nothing else goes to standard output.
  std::cout << (*bridge)->announce_line() << std::endl;
  kelvro_shell::start_update_check(app);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*bridge)->stop();
  kelvro_base::log::info("kelvro_shell", "종료 신호를 받아 멈춥니다");
  std::fflush(nullptr);
  // The scheduler thread and any running command end with the process; the
  // journal makes an interrupted run safe to resume at the next start.
  _exit(0);
}

// The window asks for commands before setup has made the surface; it
// dispatches none before on_startup returns, so the target is always set by
// then.
class LateDispatcher : public kelvro_shell::IpcDispatcher {
 public:
  void set(std::shared_ptr<kelvro_shell::IpcDispatcher> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  void dispatch(std::string command, std::string args_json, kelvro_shell::IpcDone done) override {
    std::shared_ptr<kelvro_shell::IpcDispatcher> target;
    {
      std::lock_guard lock(mu_);
      target = target_;
    }
    if (!target) {
      done(kelvro_shell::IpcReply{false, "앱이 아직 시작 중입니다"});
      return;
    }
    target->dispatch(std::move(command), std::move(args_json), std::move(done));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<kelvro_shell::IpcDispatcher> target_;
};

int run_window(kelvro_shell::StartupOptions options) {
  auto dispatcher = std::make_shared<LateDispatcher>();
  auto app = std::make_shared<std::optional<Application>>();

  kelvro_desktop::DesktopOptions desktop;
  desktop.args = options.argv;
  kelvro_desktop::DesktopHooks hooks;
  hooks.on_startup = [&options, app, dispatcher](
                         kelvro_desktop::DesktopControl&) -> kelvro_base::Status<std::string> {
    auto started = kelvro_shell::start_application(std::move(options));
    if (!started) {
      if (started.error().kind == StartupError::Kind::Engine) {
        kelvro_shell::fatal_stop(started.error().text);
      }
      return kelvro_base::fail(started.error().text);
    }
    *app = std::move(*started);
    dispatcher->set((*app)->surface);
    return {};
  };
  auto switch_on = [app] {
    return app->has_value() && (*app)->context->scheduler->auto_rebalance.load();
  };
  hooks.hide_on_close = switch_on;
  hooks.hidden_start_allowed = switch_on;
  hooks.on_running = [app](kelvro_desktop::DesktopControl&) {
    if (app->has_value()) kelvro_shell::start_update_check(**app);
  };
  hooks.open_external = [](const std::string& url) {
    if (auto r = kelvro_shell::open_in_browser(url); !r) {
      kelvro_base::log::warn("kelvro_shell", "브라우저 열기 실패", {{"error", r.error()}});
    }
  };
  const int code = kelvro_desktop::run_desktop(desktop, dispatcher, std::move(hooks));
  std::fflush(nullptr);
  // As above: background threads end with the process.
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const Arguments parsed = parse_arguments(args);
  if (parsed.help) {
    std::cout << kUsage;
    return 0;
  }
  if (parsed.version) {
    std::cout << "kelvro " << kelvro_shell::app_version() << "\n";
    return 0;
  }
  if (parsed.error) {
    std::cerr << "kelvro: " << *parsed.error << "\n\n" << kUsage;
    return 2;
  }
  install_stderr_log();

  auto config = kelvro_shell::config_from_environment();
  if (!config) {
    std::cerr << "kelvro: " << config.error().display() << "\n";
    return 1;
  }
  kelvro_shell::StartupOptions options;
  options.config = *config;
  options.argv = args;
  return parsed.serve_ui ? run_headless(std::move(options), parsed.port)
                         : run_window(std::move(options));
}
