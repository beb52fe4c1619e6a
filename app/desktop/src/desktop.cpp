#include <gdk-pixbuf/gdk-pixbuf.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "app/desktop/src/desktop_app.hpp"
#include "app/desktop/src/web_view.hpp"
#include "app/pages/src/ui_assets.hpp"
#include "base/src/log.hpp"

namespace kelvro_desktop {

namespace {

constexpr const char* kLogTarget = "kelvro_desktop";
constexpr int kWindowWidth = 980;
constexpr int kWindowHeight = 680;

// Hooks are the application's code; an exception from one must not unwind
// through the toolkit's C frames.
template <class F>
bool guarded(const char* what, F&& f) {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception& e) {
    kelvro_base::log::error(kLogTarget, what, {{"error", e.what()}});
  } catch (...) {
    kelvro_base::log::error(kLogTarget, what, {{"error", "unknown exception"}});
  }
  return false;
}

GdkPixbuf* icon_pixbuf() {
  auto png = kelvro_pages::app_icon_png();
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Hands the allocator's free memory back to the system a moment from now:
// after the setup of a hidden start, and after the view was dropped, when
// the process is about to sit idle for long.
void trim_heap_soon() {
  g_timeout_add_seconds(
      2,
      [](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

bool has_hidden_argument(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--hidden") return true;
  }
  return false;
}

DesktopApp::DesktopApp(DesktopOptions options,
                       std::shared_ptr<kelvro_shell::IpcDispatcher> dispatcher, DesktopHooks hooks)
    : options_(std::move(options)), dispatcher_(std::move(dispatcher)), hooks_(std::move(hooks)) {}

DesktopApp::~DesktopApp() {
  tray_.reset();
  if (window_) {
    // Destroying hides the window: no release is to be planned for it.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    view_frame_ = nullptr;
    web_view_ = nullptr;
  }
  cancel_release();
  release_ui_web_context();
  if (app_) g_object_unref(app_);
}

int DesktopApp::run() {
  // The X11 window class is the application id, as the installed desktop
  // entry's StartupWMClass says, so docks and task bars file the window
  // under that entry and its icon; by default it would be "kelvro" and
  // "Kelvro". The name goes in before GTK starts; the class after, since
  // starting derives it from the name, capitalised.
  g_set_prgname(options_.application_id.c_str());
  // The window draws nothing with OpenGL (the page is drawn on the CPU,
  // webview_module.cpp), but GDK opens the display's GL driver at start to sort
  // its visuals: on a software-rendered display that maps a whole LLVM,
  // some 25 MiB, for the life of the process, hidden or not. GDK reads the
  // setting once, while it starts; the web processes do not inherit it.
  // Whoever set GDK_GL themselves keeps their choice.
  const bool gl_set_here = g_getenv("GDK_GL") == nullptr;
  if (gl_set_here) g_setenv("GDK_GL", "disable", TRUE);
  const bool display_opened = gtk_init_check(nullptr, nullptr);
  if (gl_set_here) g_unsetenv("GDK_GL");
  if (!display_opened) {
    std::fprintf(
        stderr,
        "Kelvro 셸 기동 실패: 디스플레이를 열 수 없음 (창 없이 쓰려면 kelvro --serve-ui)\n");
    return kExitNoDisplay;
  }
  gdk_set_program_class(options_.application_id.c_str());
  app_ = gtk_application_new(options_.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(&DesktopApp::on_activate), this);
  // The arguments are read here, not by GApplication: it would refuse
  // "--hidden" and any file name as unknown.
  const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  tray_.reset();
  return exit_code_.value_or(status);
}

void DesktopApp::on_activate(GApplication*, gpointer self_ptr) {
  auto* self = static_cast<DesktopApp*>(self_ptr);
  // A later activation is a second start handing over to this one.
  if (self->started_) {
    self->show_main_window();
    return;
  }
  self->started_ = true;
  self->start();
}

void DesktopApp::start() {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (!bus) {
    kelvro_base::log::warn(kLogTarget, "세션 버스 없음: 두 번째 실행을 막을 수 없음");
  }

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, "Kelvro");
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  if (GdkPixbuf* icon = icon_pixbuf()) {
    gtk_window_set_icon(window_, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopApp::on_delete), this);
  g_signal_connect(window_, "hide", G_CALLBACK(&DesktopApp::on_hide), this);
  // A start that may stay hidden makes no view until the window is shown:
  // the view's web and network processes are most of the application's
  // memory. Otherwise the page loads while the setup runs.
  const bool may_start_hidden =
      has_hidden_argument(options_.args) && static_cast<bool>(hooks_.hidden_start_allowed);
  if (!may_start_hidden) ensure_web_view();

  if (hooks_.on_startup) {
    kelvro_base::Status<std::string> setup = kelvro_base::fail(std::string("알 수 없는 오류"));
    guarded("기동 준비 중 예외", [&] { setup = hooks_.on_startup(*this); });
    if (!setup) {
      std::fprintf(stderr, "Kelvro 셸 설정 실패: %s\n", setup.error().c_str());
      quit(kExitSetupFailed);
      return;
    }
  }

  if (options_.with_tray) {
    auto tray = build_tray(
        bus, options_.application_id,
        TrayActions{[this] { show_main_window(); }, [this] { quit(0); }, hooks_.tray_text});
    if (tray) {
      tray_ = std::move(*tray);
    } else {
      kelvro_base::log::warn("kelvro_shell", "트레이 생성 실패: " + tray.error());
    }
  }

  bool hidden = false;
  if (has_hidden_argument(options_.args) && hooks_.hidden_start_allowed) {
    guarded("숨김 시작 확인 중 예외", [&] { hidden = hooks_.hidden_start_allowed(); });
  }
  if (hidden) {
    trim_heap_soon();
  } else {
    show_main_window();
  }

  if (hooks_.on_running) guarded("기동 후 작업 중 예외", [&] { hooks_.on_running(*this); });
}

gboolean DesktopApp::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<DesktopApp*>(self_ptr);
  bool hide = false;
  if (self->hooks_.hide_on_close) {
    guarded("창 닫기 확인 중 예외", [&] { hide = self->hooks_.hide_on_close(); });
  }
  if (hide) {
    self->hide_main_window();
    return TRUE;
  }
  self->quit(0);
  return TRUE;
}

void DesktopApp::show_main_window() {
  if (!window_) return;
  cancel_release();
  ensure_web_view();
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

// Every way the window is hidden (closing, the application's own hide, the
// end) plans the view's release; showing it again before then cancels it.
void DesktopApp::on_hide(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<DesktopApp*>(self_ptr);
  if (self->release_source_ != 0 || !self->view_frame_) return;
  const auto ms =
      std::max<std::chrono::milliseconds::rep>(self->options_.view_release_delay.count(), 0);
  self->release_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms),
                                             &DesktopApp::on_release_due, self, nullptr);
}

gboolean DesktopApp::on_release_due(gpointer self_ptr) {
  auto* self = static_cast<DesktopApp*>(self_ptr);
  self->release_source_ = 0;
  if (!self->main_window_visible()) self->release_web_view();
  return G_SOURCE_REMOVE;
}

void DesktopApp::cancel_release() {
  if (release_source_ == 0) return;
  g_source_remove(release_source_);
  release_source_ = 0;
}

void DesktopApp::ensure_web_view() {
  if (view_frame_ || !window_) return;
  const UiWebView ui = create_ui_web_view(
      WebViewConfig{dispatcher_, hooks_.open_external, options_.reload_policy, reloads_},
      options_.start_page);
  web_view_ = ui.view;
  view_frame_ = ui.widget;
  gtk_container_add(GTK_CONTAINER(window_), ui.widget);
  gtk_widget_show(ui.widget);
  if (web_view_) kelvro_base::log::info(kLogTarget, "웹 화면 생성");
}

void DesktopApp::release_web_view() {
  if (!view_frame_) return;
  // Destroying the view ends its web process; letting go of the context
  // ends the network process once the view is gone. (A message in place
  // of a module that failed to load goes too: the next show tries again.)
  gtk_widget_destroy(view_frame_);
  view_frame_ = nullptr;
  web_view_ = nullptr;
  release_ui_web_context();
  // What the view's side of this process freed goes back to the system
  // rather than waiting in the allocator for the next show; a moment
  // later, once the view's last references are gone.
  trim_heap_soon();
  kelvro_base::log::info(kLogTarget, "숨긴 창의 웹 화면 해제",
                         {{"after_ms", std::to_string(options_.view_release_delay.count())}});
}

void DesktopApp::hide_main_window() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

bool DesktopApp::main_window_visible() const {
  return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

void DesktopApp::quit(int exit_code) {
  if (!exit_code_) exit_code_ = exit_code;
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  if (app_) g_application_quit(G_APPLICATION(app_));
}

void DesktopApp::post(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("UI 작업 중 예외", [&] { (*static_cast<std::function<void()>*>(p))(); });
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

int run_desktop(const DesktopOptions& options,
                std::shared_ptr<kelvro_shell::IpcDispatcher> dispatcher, DesktopHooks hooks) {
  DesktopApp app(options, std::move(dispatcher), std::move(hooks));
  return app.run();
}

}  // namespace kelvro_desktop
