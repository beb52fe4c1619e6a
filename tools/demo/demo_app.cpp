// kelvro-demo-app: the application on a demonstration account
// (tools/demo/demo_session.hpp), run by `kelvro --demo` from beside it.
//
//   kelvro-demo-app [--serve-ui] [--port N]  a window with a display, else
//                                            (or with --serve-ui) its pages
//                                            on loopback, until a stop signal
//   kelvro-demo-app --exit-after-run         one manual run, its outcome on
//                                            standard output
//
// Every way out removes the session's temporary files first.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/desktop/src/host.hpp"
#include "app/shell/src/commands.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "tools/demo/demo_session.hpp"

namespace {

using kelvro_demo::DemoSession;

constexpr std::string_view kUsage =
    "사용법: kelvro --demo [--serve-ui] [--port N] [--exit-after-run]\n"
    "       (kelvro-demo-app은 kelvro --demo가 실행합니다)\n";

// Background threads end with the process.
[[noreturn]] void finish(int code) {
  std::fflush(nullptr);
  kelvro_demo::remove_demo_files();
  _exit(code);
}

// --exit-after-run: one manual run through the command surface, its outcome
// on standard output, success only when it executed. A stop signal ends it
// with 1.
[[noreturn]] void run_once(const std::vector<std::string>& args) {
  if (!kelvro_desktop::install_stop_signals()) {
    std::cerr << "kelvro: 종료 신호 처리를 준비하지 못했습니다\n";
    finish(1);
  }
  try {
    std::thread([] {
      kelvro_desktop::wait_for_stop_signal();
      kelvro_base::log::info("kelvro_shell", "종료 신호를 받아 데모를 멈춥니다");
      finish(1);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread a signal ends the process by its default action;
    // the files are then left to the temporary folder.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }
  auto session = DemoSession::create();
  if (!session) {
    std::cerr << "kelvro: " << session.error() << "\n";
    finish(1);
  }
  auto app = (*session)->start(args);
  if (!app) {
    std::cerr << "kelvro: " << app.error() << "\n";
    finish(1);
  }
  auto outcome = kelvro_shell::run_command(*app->context, "trigger_manual_run", "{}");
  if (!outcome) {
    std::cerr << "kelvro: 수동 실행 실패: " << outcome.error() << "\n";
    finish(1);
  }
  std::cout << kelvro_base::dump_compact(*outcome) << std::endl;
  const auto kind = outcome->find("outcome");
  const bool executed = kind != outcome->end() && kind->is_string() && *kind == "executed";
  if (!executed) std::cerr << "kelvro: 데모 수동 실행이 완료(executed)되지 않았습니다\n";
  finish(executed ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // As kelvro: no core dump, and no other process reads this one's memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<std::string> args(argv, argv + argc);
  const kelvro_desktop::HostArguments parsed = kelvro_desktop::parse_host_arguments(args);
  if (parsed.help) {
    std::cout << kUsage;
    return 0;
  }
  if (parsed.error) {
    std::cerr << "kelvro: " << *parsed.error << "\n\n" << kUsage;
    return 2;
  }
  kelvro_desktop::log_to_stderr();
  if (parsed.exit_after_run) run_once(args);

  // The session is made when the application starts: a second demo window
  // on the same session bus hands over to the first and makes none.
  auto session = std::make_shared<std::unique_ptr<DemoSession>>();
  kelvro_desktop::HostSetup setup;
  setup.args = args;
  setup.headless = parsed.serve_ui || !kelvro_desktop::display_available();
  setup.port = parsed.port;
  // In a window of its own name, never handed to the user's Kelvro.
  setup.application_id = std::string(kelvro_demo::kDemoApplicationId);
  setup.stop_message = "종료 신호를 받아 데모를 멈춥니다";
  setup.startup_options =
      [session, args]() -> kelvro_base::Result<kelvro_shell::StartupOptions, std::string> {
    auto made = DemoSession::create();
    if (!made) return kelvro_base::fail(made.error());
    *session = std::move(*made);
    return (*session)->startup_options(args);
  };
  setup.on_started = [session](kelvro_shell::Application& app) {
    return (*session)->sign_in(*app.context);
  };
  setup.on_exit = [] { kelvro_demo::remove_demo_files(); };
  kelvro_desktop::run_host(std::move(setup));
}
