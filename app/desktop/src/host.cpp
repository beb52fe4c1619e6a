#include "app/desktop/src/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/bridge/src/bridge.hpp"
#include "app/desktop/src/desktop.hpp"
#include "app/platform/src/opener.hpp"
#include "app/shell/src/commands.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "base/src/log.hpp"

namespace kelvro_desktop {

namespace {

using kelvro_shell::Application;
using kelvro_shell::StartupError;

constexpr const char* kLogTarget = "kelvro_shell";

// --- stop signals ------------------------------------------------------------

int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

// --- ending the process ------------------------------------------------------

// Every way out: the setup's own last step, then the end. The scheduler
// thread and any running command end with the process.
[[noreturn]] void finish(const HostSetup& setup, int code) {
  std::fflush(nullptr);
  if (setup.on_exit) setup.on_exit();
  _exit(code);
}

[[noreturn]] void fail_with(const HostSetup& setup, const std::string& text) {
  std::cerr << "kelvro: " << text << "\n";
  finish(setup, 1);
}

// Startup failures: a data directory that cannot be resolved and a second
// Kelvro are plain errors; an engine that cannot be opened is fatal and
// reported (once as "startup" already, once more as the fatal stop).
void stop_if_fatal(const HostSetup& setup, const StartupError& e) {
  if (e.kind != StartupError::Kind::Engine) return;
  if (setup.on_exit) setup.on_exit();
  kelvro_telemetry::fatal_stop(e.text);
}

// Starts the application with the setup's options and its own first step.
kelvro_base::Result<Application, std::string> start(const HostSetup& setup) {
  auto options = setup.startup_options();
  if (!options) return kelvro_base::fail(options.error());
  auto started = kelvro_shell::start_application(std::move(*options));
  if (!started) {
    stop_if_fatal(setup, started.error());
    return kelvro_base::fail(started.error().text);
  }
  if (setup.on_started) {
    if (auto ready = setup.on_started(*started); !ready) return kelvro_base::fail(ready.error());
  }
  return std::move(*started);
}

// A stop signal ends a window at once, whatever it is doing: nothing of it
// outlives the process, so there is nothing to wind down first.
void finish_on_stop_signal(const HostSetup& setup) {
  try {
    std::thread([&setup] {
      wait_for_stop_signal();
      kelvro_base::log::info(kLogTarget, setup.stop_message);
      finish(setup, 0);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread a signal ends the process by its default action;
    // the setup's last step is then skipped.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }
}

[[noreturn]] void run_headless(const HostSetup& setup) {
  auto app = start(setup);
  if (!app) fail_with(setup, app.error());
  kelvro_shell::BridgeOptions bridge_options;
  bridge_options.port = setup.port;
  auto bridge = kelvro_shell::UiBridge::start(app->dispatcher, kelvro_shell::new_bridge_token(),
                                              bridge_options);
  if (!bridge) fail_with(setup, bridge.error());
  // The first line is for whoever started us (a script or a person): the
  // address with its token. Nothing else goes to standard output.
  std::cout << (*bridge)->announce_line() << std::endl;
  if (setup.on_ready) setup.on_ready(*app);

  wait_for_stop_signal();
  (*bridge)->stop();
  kelvro_base::log::info(kLogTarget, setup.stop_message);
  finish(setup, 0);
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

[[noreturn]] void run_window(const HostSetup& setup) {
  finish_on_stop_signal(setup);
  auto dispatcher = std::make_shared<LateDispatcher>();
  auto app = std::make_shared<std::optional<Application>>();

  DesktopOptions desktop;
  desktop.args = setup.args;
  desktop.application_id = setup.application_id;
  // Shortened only to measure show/hide cycles (scripts/memory-figures.sh).
  const std::string release_setting(kViewReleaseSetting);
  if (const auto delay = view_release_delay(std::getenv(release_setting.c_str()))) {
    desktop.view_release_delay = *delay;
  } else {
    kelvro_base::log::warn(kLogTarget, "숨긴 창의 화면 해제 지연 설정을 무시합니다",
                           {{"setting", release_setting}});
  }
  DesktopHooks hooks;
  // Only the first start of the application id gets here; a second one
  // hands over to its window and makes nothing.
  hooks.on_startup = [&setup, app,
                      dispatcher](DesktopControl&) -> kelvro_base::Status<std::string> {
    auto started = start(setup);
    if (!started) return kelvro_base::fail(started.error());
    *app = std::move(*started);
    dispatcher->set((*app)->dispatcher);
    return {};
  };
  auto switch_on = [app] {
    return app->has_value() && (*app)->context->scheduler->auto_rebalance.load();
  };
  hooks.hide_on_close = switch_on;
  hooks.tray_text = [app]() -> std::string {
    if (app->has_value() && (*app)->context->environment->get().demo_trading)
      return "Kelvro — " + std::string(kelvro_shell::kDemoTradingLabel);
    return "Kelvro";
  };
  hooks.hidden_start_allowed = switch_on;
  hooks.on_running = [&setup, app](DesktopControl&) {
    if (app->has_value() && setup.on_ready) setup.on_ready(**app);
  };
  hooks.open_external = [](const std::string& url) {
    if (auto r = kelvro_platform::open_in_browser(url); !r) {
      kelvro_base::log::warn(kLogTarget, "브라우저 열기 실패", {{"error", r.error()}});
    }
  };
  finish(setup, run_desktop(desktop, dispatcher, std::move(hooks)));
}

}  // namespace

void log_to_stderr() {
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

HostArguments parse_host_arguments(const std::vector<std::string>& args) {
  HostArguments out;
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
    }
    // "--hidden" is the window's to read (hidden start needs automatic
    // rebalancing on); anything else is left alone.
  }
  return out;
}

void run_host(HostSetup setup) {
  if (!install_stop_signals()) fail_with(setup, "종료 신호 처리를 준비하지 못했습니다");
  if (setup.headless) run_headless(setup);
  run_window(setup);
}

bool install_stop_signals() {
  if (g_stop_pipe[0] >= 0) return true;
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = &on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

int wait_for_stop_signal() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(g_stop_pipe[0], &byte, 1);
    if (n == 1) return static_cast<unsigned char>(byte);
    if (n < 0 && errno == EINTR) continue;
    // The pipe cannot end while this process holds its writing end; an
    // error here leaves nothing to wait on.
    return 0;
  }
}

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace kelvro_desktop
