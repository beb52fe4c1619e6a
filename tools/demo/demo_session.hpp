// The demonstration program (`kelvro --demo` runs it): the whole
// application on a demonstration account. The OKX simulator and the
// signal-service stand-in run in this process on loopback; the data directory is a fresh temporary one, removed at exit;
// the keychain lives in memory; the login item is written under that
// temporary directory; notifications only go to the log; error reports go
// to the stand-in; update checks stay off. Nothing of the user's own setup
// is read or written.
//
// The session comes up signed in (the stand-in's token stored, server_url
// its address) with the simulator's key registered through the real
// register_api_key command, on the default strategy: the run button trades
// at once.
//
// Two commands exist only in a demo session, next to the application's own:
//   get_demo_state     {"next_effective_from","quarters_left"}
//   demo_next_quarter  publishes the next quarter's artifact of every
//                      strategy after moving every price by a quarter:
//                      {"effective_from","quarters_left","strategies":
//                       [{"strategy_id","artifact_hash","dropped","added"}]},
//                      or an error text once the next quarter lies after today.
// The page can ask get_demo_state to find out whether it runs in a demo.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/src/lib.hpp"
#include "base/src/json.hpp"
#include "base/src/result.hpp"
#include "tools/demo/demo_market.hpp"

namespace kelvro_demo {

inline constexpr std::string_view kDemoStateCommand = "get_demo_state";
inline constexpr std::string_view kDemoNextQuarterCommand = "demo_next_quarter";

// A session's window registers under its own name, so a demo never hands
// over to (or receives) a running Kelvro of the user's.
inline constexpr std::string_view kDemoApplicationId = "io.kelvro.Kelvro.Demo";

class DemoSession {
 public:
  // Makes the temporary directory and starts the market. The directory is
  // registered for remove_demo_files from then on.
  static kelvro_base::Result<std::unique_ptr<DemoSession>, std::string> create();
  ~DemoSession();  // stops the market and removes the files
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  DemoMarket& market() { return *market_; }

  // start_application's options that keep everything inside the session.
  kelvro_base::Result<kelvro_shell::StartupOptions, std::string> startup_options(
      std::vector<std::string> argv) const;

  // Signs in and registers the demo key through the command surface of
  // the application started with startup_options.
  kelvro_base::Status<std::string> sign_in(kelvro_shell::AppContext& app);

  // Starts the application, then signs in.
  kelvro_base::Result<kelvro_shell::Application, std::string> start(std::vector<std::string> argv);

 private:
  DemoSession(std::filesystem::path root, std::unique_ptr<DemoMarket> market);

  std::filesystem::path root_;
  std::unique_ptr<DemoMarket> market_;
};

// Removes the session's temporary directory; safe from any thread. From
// then on no session can be made (the process is about to end).
void remove_demo_files();

// The demo's own commands (get_demo_state, demo_next_quarter), registered
// after the application's through the startup options: the same registry,
// dispatcher, in-flight limit and exception catch as every other command.
std::vector<kelvro_shell::CommandEntry> demo_commands(DemoMarket& market);

}  // namespace kelvro_demo
