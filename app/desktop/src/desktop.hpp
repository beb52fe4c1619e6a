// The desktop application's platform layer: one window showing the embedded
// web UI, its command bridge, the tray, single-instance activation and the
// window's close and hidden-start rules. The main wires the application's
// own objects through the hooks; nothing of the toolkit shows in this
// header, so another platform replaces only this layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/src/reload_policy.hpp"
#include "app/desktop/src/view_release.hpp"
#include "app/shell/src/ipc.hpp"
#include "app/shell/src/settings.hpp"
#include "base/src/result.hpp"

namespace kelvro_desktop {

// The running application as the hooks see it. Every member is called on
// the UI thread, except post(), which any thread may call.
class DesktopControl {
 public:
  virtual ~DesktopControl() = default;
  // Shows the main window, takes it out of the minimised state and gives
  // it the keyboard focus, in this order.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual bool main_window_visible() const = 0;
  // Ends the event loop; run_desktop returns `exit_code`.
  virtual void quit(int exit_code) = 0;
  // Runs `task` on the UI thread soon; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
};

struct DesktopHooks {
  // Asked at every close request: true hides the window instead of
  // quitting (automatic rebalancing is on). Unset: closing quits.
  std::function<bool()> hide_on_close;
  // Asked once at start when "--hidden" was given: true keeps the window
  // hidden. Unset: "--hidden" has no effect.
  std::function<bool()> hidden_start_allowed;
  // Runs once on the UI thread after the window exists and before the tray
  // is built: the application's setup. An error is fatal: run_desktop
  // writes it to stderr and returns kExitSetupFailed. The page has started
  // loading, but no command of it is dispatched before this returns.
  std::function<kelvro_base::Status<std::string>(DesktopControl&)> on_startup;
  // Runs once on the UI thread after the tray and the hidden start, when
  // the application is up (background work that must not delay it).
  std::function<void(DesktopControl&)> on_running;
  // Opens an http(s) address outside the window (the system browser), for
  // links the page asks to leave for. Unset: such navigation is refused.
  std::function<void(const std::string& url)> open_external;
  // The tray's title and tooltip text, asked whenever the panel reads them
  // and every few seconds to tell the panel of a change. Unset: "Kelvro".
  std::function<std::string()> tray_text;
};

struct DesktopOptions {
  // The process's arguments, the program name included.
  std::vector<std::string> args;
  // The single-instance identity on the session bus; the tests give each
  // run its own.
  std::string application_id{kelvro_shell::kApplicationId};
  // The page the window opens, inside the embedded ui/ folder.
  std::string start_page = "index.html";
  bool with_tray = true;
  // How often the page is reloaded when its web process dies; the tests
  // shorten it.
  ReloadPolicy reload_policy;
  // How long the window stays hidden before its web view (and with it
  // WebKit's processes) is dropped; a hidden start makes none until the
  // window is first shown. The tests shorten it.
  std::chrono::milliseconds view_release_delay = kViewReleaseDelay;
};

inline constexpr int kExitSetupFailed = 1;
inline constexpr int kExitNoDisplay = 2;

// Runs the application until it quits; returns the exit code. A second
// start with the same application id hands over to the first (which shows
// its window) and returns 0 at once.
int run_desktop(const DesktopOptions& options,
                std::shared_ptr<kelvro_shell::IpcDispatcher> dispatcher, DesktopHooks hooks);

// Whether `args` (program name included) hold "--hidden" as a whole
// argument, at any position.
bool has_hidden_argument(const std::vector<std::string>& args);

}  // namespace kelvro_desktop
