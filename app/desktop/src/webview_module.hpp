// The one door between the application and WebKit. Everything that touches
// WebKit lives in a shared module (kelvro-webview.so, built from
// webview_module.cpp) that the program carries inside its own executable
// and loads only when the window is first shown (webview_loader.hpp): a
// program that links WebKit has its libraries (and theirs: speech voices,
// JavaScriptCore) mapped from the start, and the application spends most
// of its life hidden.
//
// The module links only GTK, WebKit and GLib. It holds none of our static
// libraries, which would otherwise exist twice in the process (the log
// sink, the dispatcher): what it needs of the application comes in as the
// plain callbacks below. Header-only, and read by both sides, which are
// built by the same compiler from the same tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// GTK's own declaration, so that this header needs no toolkit header.
typedef struct _GtkWidget GtkWidget;  // NOLINT(modernize-use-using)

namespace kelvro_desktop::webview {

// Raised whenever the table below or the hooks change shape: the loader
// refuses a module of another version rather than call into it.
inline constexpr int kModuleVersion = 1;

// The module's one exported symbol: extern "C" const Module* <this>(void).
inline constexpr const char* kEntryPoint = "kelvro_webview_module";

// What the UI scheme answers for one of the UI's files.
struct PageFile {
  std::string body;
  std::string content_type;
  // Every header to send besides Content-Type, in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A command's answer: on success `body` is JSON text, otherwise the error's
// display text.
struct Answer {
  bool ok = false;
  std::string body;
};

enum class LogLevel { Error, Warn, Info };

// What a view asks of the application. Every hook is called on the UI
// thread, except that `dispatch` may answer (call `done`) on any thread.
// None of them may throw: the module calls them from WebKit's C frames.
struct ViewHooks {
  // Runs a command of the page; `done` is called once with its answer. A
  // hook that lets go of `done` unanswered gets the page an error.
  std::function<void(std::string command, std::string args_json, std::function<void(Answer)> done)>
      dispatch;
  // The file at `path` (of kelvro://app/), or none.
  std::function<std::optional<PageFile>(const std::string& path)> page;
  // A web address the user clicked, to open outside the window. Unset:
  // such navigation is only refused.
  std::function<void(const std::string& url)> open_external;
  std::function<void(LogLevel level, const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& fields)>
      log;
  // The view's web process ended (WebKit's termination reason); the page
  // shows nothing until `reload` is called.
  std::function<void(int reason)> web_process_gone;
};

// The module's functions. Every one runs on the UI thread.
struct Module {
  int version;
  // A new web view (a floating GtkWidget) on the application's one web
  // context, which is made (sandboxed, ephemeral, with the UI scheme) on
  // the first call and the first after release_context. The view keeps the
  // hooks for its life. Never null.
  GtkWidget* (*create_view)(ViewHooks hooks);
  // Starts loading `uri` in a view made by create_view.
  void (*load)(GtkWidget* view, const char* uri);
  // Reloads the view's page, in a new web process when the old one died.
  void (*reload)(GtkWidget* view);
  // Lets go of the web context. Once no view uses it any more it ends, and
  // with it WebKit's network process. Call after destroying the views.
  void (*release_context)();
};

using EntryFunction = const Module* (*)();

}  // namespace kelvro_desktop::webview
