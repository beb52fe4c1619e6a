// kelvro: the desktop application, or with --serve-ui the same application
// without a window, its pages served on loopback for any browser; with
// --demo either of them on a demonstration account (app/desktop/src/demo.hpp).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/src/demo.hpp"
#include "app/desktop/src/desktop.hpp"
#include "app/desktop/src/ui_assets.hpp"
#include "app/platform/src/opener.hpp"
#include "app/shell/src/bridge.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/lib.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace {

using kelvro_shell::Application;
using kelvro_shell::StartupError;

constexpr std::string_view kUsage =
    "사용법: kelvro [--hidden]\n"
    "       kelvro --serve-ui [--port N]\n"
    "       kelvro --demo [--serve-ui] [--port N] [--exit-after-run]\n"
    "\n"
    "  --hidden      자동 리밸런싱이 켜져 있으면 창 없이 트레이로 시작합니다\n"
    "  --serve-ui    창 없이 127.0.0.1에서 화면을 제공합니다(첫 줄에 접속 주소 출력)\n"
    "  --port N      --serve-ui의 포트(기본: 빈 포트)\n"
    "  --demo        모의 거래소와 모의 신호 서버의 데모 계정으로 실행합니다\n"
    "                (임시 데이터는 종료할 때 지웁니다; 화면이 없으면 --serve-ui처럼)\n"
    "  --exit-after-run\n"
    "                --demo에서 수동 실행을 한 번 하고 결과를 출력한 뒤 끝냅니다\n"
    "  --version     버전을 출력합니다\n";

struct Arguments {
  bool serve_ui = false;
  bool demo = false;
  bool exit_after_run = false;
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
    } else if (a == "--demo") {
      out.demo = true;
    } else if (a == "--exit-after-run") {
      out.exit_after_run = true;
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
  if (out.port != 0 && !out.serve_ui && !out.demo && !out.error) {
    out.error = "--port는 --serve-ui와 함께 씁니다";
  }
  if (out.exit_after_run && !out.demo && !out.error) {
    out.error = "--exit-after-run은 --demo와 함께 씁니다";
  }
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
  if (e.kind == StartupError::Kind::Engine) kelvro_telemetry::fatal_stop(e.text);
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
        kelvro_telemetry::fatal_stop(started.error().text);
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
    if (auto r = kelvro_platform::open_in_browser(url); !r) {
      kelvro_base::log::warn("kelvro_shell", "브라우저 열기 실패", {{"error", r.error()}});
    }
  };
  const int code = kelvro_desktop::run_desktop(desktop, dispatcher, std::move(hooks));
  std::fflush(nullptr);
  // As above: background threads end with the process.
  _exit(code);
}

// --- the demonstration ----------------------------------------------------

// Every way out of a demo: its temporary files go first. Background threads
// end with the process, as above.
[[noreturn]] void finish_demo(int code) {
  std::fflush(nullptr);
  kelvro_desktop::remove_demo_files();
  _exit(code);
}

// A stop signal ends a demo at once, whatever it is doing: nothing of it
// outlives the process, so there is nothing to wind down first.
void finish_demo_on_stop_signal(int code) {
  try {
    std::thread([code] {
      kelvro_desktop::wait_for_stop_signal();
      kelvro_base::log::info("kelvro_shell", "종료 신호를 받아 데모를 멈춥니다");
      finish_demo(code);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread a signal ends the process by its handler's
    // default below; the files are then left to the temporary folder.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }
}

// --demo --exit-after-run: one manual run through the command surface, its
// outcome on standard output, success only when it executed.
[[noreturn]] void run_demo_once(const std::vector<std::string>& args) {
  finish_demo_on_stop_signal(1);
  auto session = kelvro_desktop::DemoSession::create();
  if (!session) {
    std::cerr << "kelvro: " << session.error() << "\n";
    finish_demo(1);
  }
  auto app = (*session)->start(args);
  if (!app) {
    std::cerr << "kelvro: " << app.error() << "\n";
    finish_demo(1);
  }
  auto outcome = kelvro_shell::run_command(*app->context, "trigger_manual_run", "{}");
  if (!outcome) {
    std::cerr << "kelvro: 수동 실행 실패: " << outcome.error() << "\n";
    finish_demo(1);
  }
  std::cout << kelvro_base::dump_compact(*outcome) << std::endl;
  const auto kind = outcome->find("outcome");
  const bool executed = kind != outcome->end() && kind->is_string() && *kind == "executed";
  if (!executed) std::cerr << "kelvro: 데모 수동 실행이 완료(executed)되지 않았습니다\n";
  finish_demo(executed ? 0 : 1);
}

// --demo without a window: served on loopback like --serve-ui.
[[noreturn]] void run_demo_headless(const std::vector<std::string>& args, std::uint16_t port) {
  auto session = kelvro_desktop::DemoSession::create();
  if (!session) {
    std::cerr << "kelvro: " << session.error() << "\n";
    finish_demo(1);
  }
  auto app = (*session)->start(args);
  if (!app) {
    std::cerr << "kelvro: " << app.error() << "\n";
    finish_demo(1);
  }
  kelvro_shell::BridgeOptions bridge_options;
  bridge_options.port = port;
  auto bridge = kelvro_shell::UiBridge::start((*session)->dispatcher(*app), embedded_asset,
                                              kelvro_shell::new_bridge_token(), bridge_options);
  if (!bridge) {
    std::cerr << "kelvro: " << bridge.error() << "\n";
    finish_demo(1);
  }
  std::cout << (*bridge)->announce_line() << std::endl;
  kelvro_desktop::wait_for_stop_signal();
  (*bridge)->stop();
  kelvro_base::log::info("kelvro_shell", "종료 신호를 받아 데모를 멈춥니다");
  finish_demo(0);
}

// --demo in a window of its own name (never handed to the user's Kelvro).
[[noreturn]] void run_demo_window(const std::vector<std::string>& args) {
  finish_demo_on_stop_signal(0);
  struct Demo {
    std::unique_ptr<kelvro_desktop::DemoSession> session;
    std::optional<Application> app;
  };
  auto demo = std::make_shared<Demo>();
  auto dispatcher = std::make_shared<LateDispatcher>();

  kelvro_desktop::DesktopOptions desktop;
  desktop.args = args;
  desktop.application_id = std::string(kelvro_desktop::kDemoApplicationId);
  kelvro_desktop::DesktopHooks hooks;
  // Only the first demo of the session bus gets here; a second one hands
  // over to its window and makes nothing.
  hooks.on_startup = [demo, dispatcher,
                      args](kelvro_desktop::DesktopControl&) -> kelvro_base::Status<std::string> {
    auto session = kelvro_desktop::DemoSession::create();
    if (!session) return kelvro_base::fail(session.error());
    demo->session = std::move(*session);
    auto app = demo->session->start(args);
    if (!app) return kelvro_base::fail(app.error());
    demo->app = std::move(*app);
    dispatcher->set(demo->session->dispatcher(*demo->app));
    return {};
  };
  auto switch_on = [demo] {
    return demo->app.has_value() && demo->app->context->scheduler->auto_rebalance.load();
  };
  hooks.hide_on_close = switch_on;
  hooks.hidden_start_allowed = switch_on;
  hooks.open_external = [](const std::string& url) {
    if (auto r = kelvro_platform::open_in_browser(url); !r) {
      kelvro_base::log::warn("kelvro_shell", "브라우저 열기 실패", {{"error", r.error()}});
    }
  };
  finish_demo(kelvro_desktop::run_desktop(desktop, dispatcher, std::move(hooks)));
}

[[noreturn]] void run_demo(const Arguments& parsed, const std::vector<std::string>& args) {
  if (!kelvro_desktop::install_stop_signals()) {
    std::cerr << "kelvro: 종료 신호 처리를 준비하지 못했습니다\n";
    _exit(1);
  }
  if (parsed.exit_after_run) run_demo_once(args);
  if (parsed.serve_ui || !kelvro_desktop::display_available()) run_demo_headless(args, parsed.port);
  run_demo_window(args);
}

}  // namespace

int main(int argc, char** argv) {
  // The process holds API keys and tokens: no core dump of it is written,
  // and other processes of the same user cannot read its memory (the crash
  // record is the only trace a crash leaves).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<std::string> args(argv, argv + argc);
  const Arguments parsed = parse_arguments(args);
  if (parsed.help) {
    std::cout << kUsage;
    return 0;
  }
  if (parsed.version) {
    std::cout << "kelvro " << kelvro_telemetry::app_version() << "\n";
    return 0;
  }
  if (parsed.error) {
    std::cerr << "kelvro: " << *parsed.error << "\n\n" << kUsage;
    return 2;
  }
  install_stderr_log();
  // The demonstration makes its own configuration: the environment's
  // endpoints are never read, nor is anything of the user's setup.
  if (parsed.demo) run_demo(parsed, args);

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
