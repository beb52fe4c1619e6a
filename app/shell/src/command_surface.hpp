// The nineteen commands the web UI calls, in one table: the name, the
// arguments taken out of the JSON object (camelCase keys), the call into the
// shell, and the result as JSON with snake_case keys or the error's display
// text. The desktop window and the loopback bridge both use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/src/autostart.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/ipc.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/scheduler.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "base/src/json.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

// The application's shared objects, each created once at start. A null
// pointer is an object that is not there (no notifier on this session, no
// autostart facility); the commands that need it answer with an error.
struct AppContext {
  CommandEnv env;
  std::shared_ptr<CoreHandle> core;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<kelvro_telemetry::ErrorReporter> reporter;
  std::shared_ptr<kelvro_platform::Autostart> autostart;
  // Whether a service token is stored: read from the keychain once at start
  // and set by a successful sign-in, so the 3-second state poll never waits
  // on the keychain.
  std::atomic<bool> signed_in{false};
};

// The names of all commands, in table order.
std::vector<std::string_view> command_names();

// The longest argument text a command accepts.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{1} << 20;

// Runs one command on the calling thread: its JSON result, or the text the
// page receives as the error (a ShellError's display text, or one of the
// surface's own texts for an unknown command or a bad argument, given before
// any application code runs).
kelvro_base::Result<kelvro_base::OrderedJson, std::string> run_command(AppContext& app,
                                                                       std::string_view command,
                                                                       std::string_view args_json);

// The dispatcher: every command on a thread of its own, so the UI thread
// never waits and a state poll is answered while a run holds the engine.
// The destructor waits for the commands still running.
class CommandSurface : public IpcDispatcher {
 public:
  explicit CommandSurface(std::shared_ptr<AppContext> app, std::size_t max_in_flight = 64);
  ~CommandSurface() override;
  void dispatch(std::string command, std::string args_json, IpcDone done) override;

 private:
  std::shared_ptr<AppContext> app_;
  std::size_t max_in_flight_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
};

}  // namespace kelvro_shell
