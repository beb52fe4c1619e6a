// The tray icon: a StatusNotifierItem on the session bus with its menu
// (tray_menu.hpp). Written over GDBus rather than through an indicator
// library because only the item itself can answer a left click (Activate)
// and say that it is not a menu (ItemIsMenu false), and both objects must
// be on the bus before the panel is told about the item.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "base/src/result.hpp"

namespace kelvro_desktop {

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";
inline constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";

// Called on the UI thread.
struct TrayActions {
  std::function<void()> open;  // "Kelvro 열기" and a left click
  std::function<void()> quit;  // "종료"
  // The title and tooltip ("Kelvro", or with the trading environment);
  // unset: "Kelvro". Asked on the UI thread; a change is announced to the
  // panel within a few seconds.
  std::function<std::string()> text;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// Exports the item and its menu on `bus` and registers them with the
// panel's watcher (again whenever the watcher comes back). Fails when there
// is no bus or no watcher on it: nothing would ever show the icon. Blocks
// the calling thread for at most one short bus round trip.
kelvro_base::Result<std::unique_ptr<Tray>, std::string> build_tray(GDBusConnection* bus,
                                                                   const std::string& id,
                                                                   TrayActions actions);

}  // namespace kelvro_desktop
