// The tray's menu: a flat list of labelled items exported on the session
// bus as com.canonical.dbusmenu, the interface panels read a
// StatusNotifierItem's menu through.
//
// Exported synchronously: once export_tray_menu returns, the object answers
// on the bus, so the item can be announced to the panel straight after and
// the panel's first GetLayout finds the menu. (A library that looks the bus
// up on a later main-loop turn loses that race under load.)
//
// The menu never changes, so its layout revision stays 1 and it emits no
// signals. All calls arrive and all clicks are reported on the thread whose
// main context was current when it was exported (the UI thread).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/src/result.hpp"

namespace kelvro_desktop {

struct TrayMenuItem {
  int id = 0;  // > 0; 0 is the menu's root
  std::string label;
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;  // takes the object off the bus
};

// Exports `items` at `path` on `bus`. `clicked` gets the id of an item the
// user chose, after the panel's call has been answered. Fails (with a
// display text) when the path is taken or an id is not positive or repeats.
kelvro_base::Result<std::unique_ptr<TrayMenu>, std::string> export_tray_menu(
    GDBusConnection* bus, const char* path, std::vector<TrayMenuItem> items,
    std::function<void(int)> clicked);

}  // namespace kelvro_desktop
