// The GTK side of run_desktop, visible to the desktop tests' host program,
// which drives the window and the page through it.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/desktop/src/desktop.hpp"
#include "app/desktop/src/tray.hpp"

namespace kelvro_desktop {

class DesktopApp final : public DesktopControl {
 public:
  DesktopApp(DesktopOptions options, std::shared_ptr<kelvro_shell::IpcDispatcher> dispatcher,
             DesktopHooks hooks);
  ~DesktopApp() override;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  int run();

  void show_main_window() override;
  void hide_main_window() override;
  bool main_window_visible() const override;
  void quit(int exit_code) override;
  void post(std::function<void()> task) override;

  GtkApplication* application() const { return app_; }
  GtkWindow* window() const { return window_; }
  // The WebKitWebView (WebKit is the web view module's: this program does
  // not link it). None while the window is hidden and its view was
  // released, or was never made (a hidden start), and none when the module
  // could not be loaded.
  GtkWidget* web_view() const { return web_view_; }

 private:
  static void on_activate(GApplication* app, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_hide(GtkWidget* widget, gpointer self);
  static gboolean on_release_due(gpointer self);
  void start();
  // Makes the web view and starts loading the page, unless there is one.
  void ensure_web_view();
  // Drops the web view and the web context behind it.
  void release_web_view();
  void cancel_release();

  DesktopOptions options_;
  std::shared_ptr<kelvro_shell::IpcDispatcher> dispatcher_;
  DesktopHooks hooks_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkWidget* web_view_ = nullptr;
  // What the window holds in place of the page: the view's container, or
  // the message that the module could not be loaded.
  GtkWidget* view_frame_ = nullptr;
  guint release_source_ = 0;
  // Shared by the views made one after the other.
  std::shared_ptr<std::vector<ReloadClock::time_point>> reloads_ =
      std::make_shared<std::vector<ReloadClock::time_point>>();
  std::unique_ptr<Tray> tray_;
  bool started_ = false;
  std::optional<int> exit_code_;
};

}  // namespace kelvro_desktop
