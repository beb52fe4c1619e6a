// The application's start: everything the window and the headless bridge
// share, in the order that keeps every failure reportable. The reporter and
// the panic hook come first, so that from then on every failure leaves a
// report; the engine next, since nothing else is useful without knowing
// whether it can be opened; then the notifier, the scheduler and its
// thread, and the update check at start. The desktop layer adds the window
// and the tray around this.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/src/autostart.hpp"
#include "app/platform/src/instance_lock.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/app_context.hpp"
#include "app/shell/src/command_registry.hpp"
#include "app/shell/src/dispatcher.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "app/update/src/updater.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

struct StartupOptions {
  ShellConfig config;
  std::vector<std::string> argv;  // as main received them (the update restart reuses them)
  // What tests and the demonstration replace; each empty one is the
  // production choice (profile data directory, session keychain and network,
  // system notifications, XDG autostart, xdg-open).
  std::optional<std::filesystem::path> data_dir;
  std::optional<AssemblyDeps> deps;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<kelvro_platform::Autostart> autostart;
  UrlOpener open_url;
  std::optional<kelvro_telemetry::TelemetryDeps> telemetry;
  bool run_scheduler = true;
  bool check_updates = true;
  // Restarts after an installed update; empty: execute the same program
  // again with the same arguments.
  std::function<void()> restart;
  // Commands of the host's own, after the application's (the
  // demonstration's). One whose name is already taken is left out (logged).
  std::vector<CommandEntry> extra_commands;
};

struct Application {
  std::filesystem::path data_dir;
  std::shared_ptr<kelvro_telemetry::ErrorReporter> reporter;
  std::shared_ptr<AppContext> context;
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<kelvro_platform::InstanceLock> lock;  // held for the life of the process
  kelvro_update::UpdaterOptions updates;
  bool check_updates = true;
};

struct StartupError {
  enum class Kind {
    DataDirectory,   // before the reporter exists: nothing was reported
    AlreadyRunning,  // another Kelvro holds this data directory
    Engine,          // the engine could not be opened; a "startup" report was sent
  };
  Kind kind;
  std::string text;
};

// Starts everything but the window, the tray and the update check at start
// (start_update_check, once the window and tray are up). Only the engine's failure
// is fatal for the caller (through fatal_stop, which reports it once more as
// a panic); an engine that is merely not configured is a normal start.
kelvro_base::Result<Application, StartupError> start_application(StartupOptions options);

// The updater's hold before a restart: waits for the engine's lock (a manual
// run or a scheduler cycle holds it for the whole run) and keeps it.
std::function<std::shared_ptr<void>()> engine_hold_for_restart(std::shared_ptr<CoreHandle> core);

// The update check at start, on a thread of its own; not waited for. A
// failure to check is logged and reported as "updater".
void start_update_check(const Application& app);

}  // namespace kelvro_shell
