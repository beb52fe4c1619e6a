// The one way the application is hosted: in its window, or without one with
// its pages served on loopback (--serve-ui). `kelvro` and the demonstration
// program (tools/demo) both run through run_host; what differs between them
// is what the setup carries: the start options, the commands the pages
// reach and what happens once the application is up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/src/ipc.hpp"
#include "app/shell/src/lib.hpp"
#include "app/shell/src/settings.hpp"
#include "base/src/result.hpp"

namespace kelvro_desktop {

// The command line both programs share.
struct HostArguments {
  bool serve_ui = false;
  bool demo = false;
  bool exit_after_run = false;
  std::uint16_t port = 0;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;  // a value that could not be read
};

// Reads `args` (program name first). Unknown arguments are left alone: the
// desktop environment may pass its own, and an autostart entry from a newer
// version may too.
HostArguments parse_host_arguments(const std::vector<std::string>& args);

// Sends the log to standard error, one line a record (Debug left out; secrets
// are never fields): what both programs show in a terminal, and what their
// tests read.
void log_to_stderr();

struct HostSetup {
  // The process's arguments, the program name included.
  std::vector<std::string> args;
  // No window: the pages on 127.0.0.1:port (0: any free port), the address
  // printed as the first line of standard output.
  bool headless = false;
  std::uint16_t port = 0;
  // The window's single-instance identity on the session bus.
  std::string application_id{kelvro_shell::kApplicationId};
  // Logged when a stop signal ends the process.
  std::string stop_message = "종료 신호를 받아 멈춥니다";

  // The application's start options (required). Asked once, when the application is
  // to start: a second window start of the same id hands over to the first
  // and never asks.
  std::function<kelvro_base::Result<kelvro_shell::StartupOptions, std::string>()> startup_options;
  // After the application started and before any page's command reaches
  // it; an error ends the start.
  std::function<kelvro_base::Status<std::string>(kelvro_shell::Application&)> on_started;
  // Once the application is up: in a window after the tray, headless after
  // the address was printed.
  std::function<void(const kelvro_shell::Application&)> on_ready;
  // The last thing before the process ends, whichever way it ends but a
  // crash (files a run of this process alone owns go here).
  std::function<void()> on_exit;
};

// Runs the application until it quits or a stop signal (SIGINT, SIGTERM)
// arrives, then ends the process: background threads end with it, and the
// journal makes an interrupted run safe to resume at the next start.
[[noreturn]] void run_host(HostSetup setup);

// The process's one way of taking stop signals: SIGINT and SIGTERM become a
// byte on a pipe that wait_for_stop_signal reads. Nothing is masked, so no
// thread and no child program inherits a blocked signal, and any thread may
// wait. False when it cannot be set up. run_host installs it itself.
bool install_stop_signals();
// Blocks until SIGINT or SIGTERM arrives; returns the signal's number.
int wait_for_stop_signal();

// Whether a graphical session is there to open a window on.
bool display_available();

}  // namespace kelvro_desktop
