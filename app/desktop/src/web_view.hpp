// The window's web view: the embedded UI served under kelvro://app/ with a
// strict content policy, navigation kept inside it, and the page's invoke
// bridged to the IPC dispatcher.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "app/shell/src/ipc.hpp"

namespace kelvro_desktop {

inline constexpr const char* kUiScheme = "kelvro";
inline constexpr const char* kUiOrigin = "kelvro://app/";

struct WebViewConfig {
  std::shared_ptr<kelvro_shell::IpcDispatcher> dispatcher;
  // Unset: navigation that leaves the UI is only refused.
  std::function<void(const std::string& url)> open_external;
};

// A new (floating) web view on the application's one web context, which is
// made, sandboxed and given the UI scheme on the first call. Call on the UI
// thread.
WebKitWebView* create_ui_web_view(WebViewConfig config);

// The script every page gets before its own: window.kelvroHost.
const char* host_bridge_script();

}  // namespace kelvro_desktop
