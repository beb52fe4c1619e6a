// The window's web view: the embedded UI served under kelvro://app/ with a
// strict content policy, navigation kept inside it, and the page's invoke
// bridged to the IPC dispatcher.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/src/reload_policy.hpp"
#include "app/shell/src/ipc.hpp"

namespace kelvro_desktop {

inline constexpr const char* kUiScheme = "kelvro";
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
  // its web process keeps dying, a plain message with a reload button.
  GtkWidget* widget = nullptr;
  // The view inside it.
  WebKitWebView* view = nullptr;
};

// A new web view on the application's one web context, which is made,
// sandboxed and given the UI scheme on the first call (and the first after
// release_ui_web_context). Call on the UI thread.
UiWebView create_ui_web_view(WebViewConfig config);

// Lets go of the application's web context. Once no view uses it any more
// it ends, and with it WebKit's network process; the next view makes a new
// one. Call on the UI thread, after destroying the views.
void release_ui_web_context();

// The texts of the message shown in place of the page.
inline constexpr const char* kPageStoppedText =
    "화면을 그리는 프로세스가 잇달아 멈춰 자동으로 다시 불러오지 않습니다.\n"
    "자동 리밸런싱과 트레이 메뉴는 영향을 받지 않습니다.";
inline constexpr const char* kReloadButtonText = "다시 불러오기";

// The script every page gets before its own: window.kelvroHost.
const char* host_bridge_script();

}  // namespace kelvro_desktop
