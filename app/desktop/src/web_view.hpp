// The window's web view as the desktop layer sees it: the page under
// kelvro://app/, its process deaths counted against the reload policy, and
// in its place a plain message when it cannot be shown. WebKit itself is
// in the web view module (webview_module.hpp), loaded at the first view;
// nothing of WebKit here.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/src/reload_policy.hpp"
#include "app/shell/src/ipc.hpp"

namespace kelvro_desktop {

inline constexpr const char* kUiOrigin = "kelvro://app/";

struct WebViewConfig {
  std::shared_ptr<kelvro_shell::IpcDispatcher> dispatcher;
  // Unset: navigation that leaves the UI is only refused.
  std::function<void(const std::string& url)> open_external;
  // When a dead web process is replaced by reloading the page.
  ReloadPolicy reload_policy;
  // The automatic reloads so far, the latest last. The window shares one
  // list among the views it makes one after the other, so dropping and
  // re-making the view does not reset the count. Unset: the view's own.
  std::shared_ptr<std::vector<ReloadClock::time_point>> reloads;
};

struct UiWebView {
  // What goes into the window (floating): the view, or in its place, when
  // its web process keeps dying, a plain message with a reload button; or,
  // when the web view module could not be loaded, only a message saying so.
  GtkWidget* widget = nullptr;
  // The web view inside it (a WebKitWebView); null when the module could
  // not be loaded.
  GtkWidget* view = nullptr;
};

// A new web view, loading kelvro://app/<start_page>, on the application's
// one web context (made on the first call and the first after
// release_ui_web_context). The first call loads the web view module. Call
// on the UI thread.
UiWebView create_ui_web_view(WebViewConfig config, const std::string& start_page);

// Lets go of the application's web context. Once no view uses it any more
// it ends, and with it WebKit's network process; the next view makes a new
// one. Call on the UI thread, after destroying the views. Nothing to do if
// no view was ever made.
void release_ui_web_context();

// The texts of the message shown in place of the page.
inline constexpr const char* kPageStoppedText =
    "화면을 그리는 프로세스가 잇달아 멈춰 자동으로 다시 불러오지 않습니다.\n"
    "자동 리밸런싱과 트레이 메뉴는 영향을 받지 않습니다.";
inline constexpr const char* kReloadButtonText = "다시 불러오기";
// Followed by the reason, and kUnaffectedText on a line of its own.
inline constexpr const char* kModuleFailedText = "화면 구성 요소를 불러오지 못했습니다: ";
inline constexpr const char* kUnaffectedText =
    "자동 리밸런싱과 트레이 메뉴는 영향을 받지 않습니다.";

}  // namespace kelvro_desktop
