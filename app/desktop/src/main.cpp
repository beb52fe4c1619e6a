// kelvro: the desktop application, or with --serve-ui the same application
// without a window, its pages served on loopback for any browser. --demo
// runs the demonstration program installed beside it (tools/demo), which
// brings its own simulated market; this program holds none.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/desktop/src/host.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/lib.hpp"
#include "base/src/log.hpp"

namespace {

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

// The demonstration program, installed in the same directory as this one.
constexpr const char* kDemoProgram = "kelvro-demo-app";

// --demo: this process becomes the demonstration program, with the same
// arguments but --demo (so signals, standard output and the exit code are
// the demo's own). It is looked up beside the running executable only,
// never on PATH, and started without a shell.
int run_demo_program(const std::vector<std::string>& args) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "kelvro: 실행 파일의 위치를 알 수 없어 데모를 시작할 수 없습니다: "
              << ec.message() << "\n";
    return 1;
  }
  const std::string program = (self.parent_path() / kDemoProgram).string();
  std::vector<std::string> argv{program};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--demo") argv.push_back(args[i]);
  }
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), pointers.data());
  const int err = errno;
  if (err == ENOENT) {
    std::cerr << "kelvro: 데모 프로그램이 없습니다: " << program << " (" << kDemoProgram
              << "은 kelvro와 같은 디렉터리에 있어야 합니다)\n";
  } else {
    std::cerr << "kelvro: 데모 프로그램을 실행할 수 없습니다(" << program
              << "): " << std::strerror(err) << "\n";
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The process holds API keys and tokens: no core dump of it is written,
  // and other processes of the same user cannot read its memory (the crash
  // record is the only trace a crash leaves).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<std::string> args(argv, argv + argc);
  const kelvro_desktop::HostArguments parsed = kelvro_desktop::parse_host_arguments(args);
  if (parsed.help) {
    std::cout << kUsage;
    return 0;
  }
  if (parsed.version) {
    std::cout << "kelvro " << kelvro_telemetry::app_version() << "\n";
    return 0;
  }
  std::optional<std::string> error = parsed.error;
  if (!error && parsed.port != 0 && !parsed.serve_ui && !parsed.demo) {
    error = "--port는 --serve-ui와 함께 씁니다";
  }
  if (!error && parsed.exit_after_run && !parsed.demo) {
    error = "--exit-after-run은 --demo와 함께 씁니다";
  }
  if (error) {
    std::cerr << "kelvro: " << *error << "\n\n" << kUsage;
    return 2;
  }
  // The demonstration makes its own configuration: the environment's
  // endpoints are never read, nor is anything of the user's setup.
  if (parsed.demo) return run_demo_program(args);
  kelvro_desktop::log_to_stderr();

  auto config = kelvro_shell::config_from_environment();
  if (!config) {
    std::cerr << "kelvro: " << config.error().display() << "\n";
    return 1;
  }
  kelvro_desktop::HostSetup setup;
  setup.args = args;
  setup.headless = parsed.serve_ui;
  setup.port = parsed.port;
  setup.startup_options =
      [config = *config,
       args]() -> kelvro_base::Result<kelvro_shell::StartupOptions, std::string> {
    kelvro_shell::StartupOptions options;
    options.config = config;
    options.argv = args;
    return options;
  };
  setup.on_ready = [](const kelvro_shell::Application& app) {
    kelvro_shell::start_update_check(app);
  };
  kelvro_desktop::run_host(std::move(setup));
}
