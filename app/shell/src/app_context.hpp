// The application's shared objects, as every command reaches them.
#pragma once

#include <atomic>
#include <memory>

#include "app/platform/src/autostart.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/environment.hpp"
#include "app/shell/src/key_status.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/scheduler.hpp"
#include "app/telemetry/src/telemetry.hpp"

namespace kelvro_shell {

// Each object is created once at start. A null pointer is an object that is
// not there (no notifier on this session, no autostart facility); the
// commands that need it answer with an error.
struct AppContext {
  CommandEnv env;
  std::shared_ptr<CoreHandle> core;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<RunService> runs;  // every run, and the record of the latest
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<kelvro_telemetry::ErrorReporter> reporter;
  std::shared_ptr<kelvro_platform::Autostart> autostart;
  // Whether a service token is stored: read from the keychain once at start
  // and set by a successful sign-in, so the 3-second state poll never waits
  // on the keychain.
  std::atomic<bool> signed_in{false};
  // The OKX environment in use: read from the settings at start and set by
  // every switch, so the state poll and the notices never read the file.
  std::shared_ptr<EnvironmentCell> environment = std::make_shared<EnvironmentCell>();
  // The key of that environment as the connections page shows it: checked
  // in the keychain at start and after every switch, set by registration
  // and removal, and by every successful read of the account.
  std::shared_ptr<KeyStatusCell> key_status = std::make_shared<KeyStatusCell>();
};

}  // namespace kelvro_shell
