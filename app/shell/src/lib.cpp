#include "app/shell/src/lib.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "app/platform/src/autostart.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/environment_commands.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/scheduler.hpp"
#include "app/shell/src/settings.hpp"
#include "app/update/src/updater.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

namespace {

constexpr std::string_view kTarget = "kelvro_shell";

// Runs `work` on a detached thread; when no thread can be started the work
// is skipped (none of it is needed for the application to run).
template <class F>
void in_background(F work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    kelvro_base::log::warn(kTarget, "백그라운드 작업 시작 실패", {{"error", e.what()}});
  }
}

}  // namespace

kelvro_base::Result<Application, StartupError> start_application(StartupOptions options) {
  using Kind = StartupError::Kind;
  Application app;

  // 1. The data directory; without it nothing can even be reported.
  if (options.data_dir) {
    app.data_dir = *options.data_dir;
  } else {
    auto dir = profile_data_dir(options.config);
    if (!dir) return kelvro_base::fail(StartupError{Kind::DataDirectory, dir.error().display()});
    app.data_dir = *dir;
  }

  // 2-4. The reporter and the hooks that report every later failure.
  app.reporter = kelvro_telemetry::ErrorReporter::load(
      app.data_dir, kelvro_telemetry::app_version(), options.config.endpoints.signal_url,
      options.telemetry
          ? *options.telemetry
          // Reports go to the signal service, so they trust what it does.
          : kelvro_telemetry::production_telemetry_deps(
                ca_for_endpoint(options.config, kEnvSignalUrl)));
  kelvro_telemetry::install_panic_hook(app.reporter);
  kelvro_telemetry::install_crash_handlers(app.data_dir);
  in_background([reporter = app.reporter, dir = app.data_dir] {
    kelvro_telemetry::send_pending_crash_report(*reporter, dir);
  });

  // One Kelvro per data directory, before the journal is opened.
  auto lock = kelvro_platform::InstanceLock::acquire(app.data_dir);
  if (!lock) return kelvro_base::fail(StartupError{Kind::AlreadyRunning, lock.error()});
  app.lock = std::make_shared<kelvro_platform::InstanceLock>(std::move(*lock));

  // 5. The engine: assembled, or nothing when setup is not complete.
  auto context = std::make_shared<AppContext>();
  context->env = production_command_env(options.config);
  context->env.data_dir =
      [dir = app.data_dir]() -> kelvro_base::Result<std::filesystem::path, ShellError> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return kelvro_base::fail(ShellError::init("데이터 디렉터리 생성 실패: " + ec.message()));
    return dir;
  };
  if (options.deps) context->env.deps = *options.deps;
  if (options.open_url) context->env.open_url = options.open_url;
  {
    auto stored = load_settings(app.data_dir);
    if (stored && *stored) context->environment->set(environment_of(**stored));
  }
  auto core = build_ready_core(app.data_dir, context->env.deps);
  if (!core) {
    const std::string text = core.error().display();
    app.reporter->report_blocking("startup", text);
    return kelvro_base::fail(StartupError{Kind::Engine, text});
  }
  context->core = *core ? std::make_shared<CoreHandle>(ShellRuntime(std::move(**core)))
                        : std::make_shared<CoreHandle>();

  // 6. Notifications.
  context->notifier = std::make_shared<EnvironmentNotifier>(
      options.notifier ? options.notifier : std::make_shared<DesktopNotifier>(),
      [cell = context->environment] { return cell->get().demo_trading; });
  context->reporter = app.reporter;
  context->autostart =
      options.autostart ? options.autostart : std::make_shared<kelvro_platform::XdgAutostart>();

  // 7. The scheduler's state from the stored switch and cap, and the run
  // service every run goes through.
  const RuntimeSettings runtime = load_runtime_settings(app.data_dir);
  context->scheduler = std::make_shared<Scheduler>(runtime.auto_rebalance, runtime.budget_cap_usdt);
  context->runs = std::make_shared<RunService>();

  // Whether a sign-in already happened and whether the environment in use
  // has a key, for the state poll; the keychain may take its time (or ask
  // the user to unlock it), so not on the way.
  in_background([context] {
    if (has_subscription_token(*context->env.deps.keyring)) context->signed_in = true;
    check_key_status(*context);
  });

  kelvro_update::UpdaterOptions updates = updater_options(options.config, options.argv);
  if (options.restart) updates.restart = options.restart;
  updates.hold_for_restart = engine_hold_for_restart(context->core);

  // 8. The scheduler thread.
  if (options.run_scheduler) {
    SchedulerLoopDeps deps;
    deps.core = context->core;
    deps.runs = context->runs;
    deps.notifier = context->notifier;
    if (options.check_updates) deps.check_update = kelvro_update::periodic_update_check(updates);
    deps.sleep = &SchedulerLoopDeps::sleep_for_real;
    spawn(std::move(deps), context->scheduler);
  }

  app.updates = std::move(updates);
  app.check_updates = options.check_updates;
  app.context = context;
  CommandRegistry commands;
  for (CommandEntry& extra : options.extra_commands) {
    const std::string name = extra.name;
    if (auto added = commands.add(std::move(extra)); !added) {
      kelvro_base::log::error(kTarget, "명령 등록 실패",
                              {{"command", name}, {"error", added.error()}});
    }
  }
  app.dispatcher = std::make_shared<CommandDispatcher>(context, std::move(commands));
  return app;
}

std::function<std::shared_ptr<void>()> engine_hold_for_restart(std::shared_ptr<CoreHandle> core) {
  return [core = std::move(core)]() -> std::shared_ptr<void> {
    // Taken over even when poisoned: the process is about to be replaced,
    // and the journal recovers whatever the engine left unconfirmed.
    return std::make_shared<CoreHandle::Guard>(core->lock_taking_over());
  };
}

void start_update_check(const Application& app) {
  if (!app.check_updates) return;
  in_background([updates = app.updates, reporter = app.reporter] {
    kelvro_update::startup_update_check(updates,
                                        [&](std::string_view source, std::string_view message) {
                                          reporter->report(source, message);
                                        });
  });
}

}  // namespace kelvro_shell
