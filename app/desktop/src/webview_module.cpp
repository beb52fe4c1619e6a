// The window's web view, built as the shared module webview_module.hpp
// describes: the embedded UI served under kelvro://app/ with a strict
// content policy, navigation kept inside it, and the page's invoke bridged
// to the application's commands. Only GTK, WebKit, GLib and header-only
// code here; whatever the application provides comes in as a hook.
#include "app/desktop/src/webview_module.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace kelvro_desktop::webview {

namespace {

constexpr const char* kUiScheme = "kelvro";
constexpr const char* kUiOrigin = "kelvro://app/";
constexpr const char* kHandlerName = "kelvro";
constexpr const char* kStateKey = "kelvro-view-state";

constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kelvro;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  const invoke = (command, args) => {
    if (typeof command !== "string") {
      return Promise.reject(new Error("command must be a string"));
    }
    try {
      // Sent as JSON text: the native side reads the arguments exactly as
      // written (key order included), and what JSON cannot carry fails here.
      const json = args === undefined ? null : JSON.stringify(args);
      return post({ command, args: json === undefined ? null : json }).catch((e) => {
        throw asError(e);
      });
    } catch (e) {
      return Promise.reject(asError(e));
    }
  };
  Object.defineProperty(window, "kelvroHost", {
    value: Object.freeze({ kind: "window", invoke }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();)JS";

// The error texts of the bridge itself; the commands' own come from the
// application.
constexpr const char* kBadCall = "잘못된 호출: command가 문자열이 아님";
constexpr const char* kBadArgs = "잘못된 호출: 인자가 JSON 텍스트가 아님";
constexpr const char* kForeignPage = "허용되지 않은 페이지의 호출";
constexpr const char* kNoAnswer = "명령이 응답하지 않음";
constexpr const char* kBadAnswer = "명령의 응답이 JSON이 아님";

bool is_ui_uri(const char* uri) {
  return uri && std::strncmp(uri, kUiOrigin, std::strlen(kUiOrigin)) == 0;
}

bool is_web_uri(const char* uri) {
  return uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

// The hooks are the application's code: whatever one throws stops here,
// before WebKit's C frames.
void log(const ViewHooks& hooks, LogLevel level, const std::string& message,
         const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  if (!hooks.log) return;
  try {
    hooks.log(level, message, fields);
  } catch (...) {
  }
}

// --- the UI scheme -------------------------------------------------------

// The hooks the scheme answers with: those of the first view made on the
// context (every view gets the same pages). Owned by the context.
struct SchemeState {
  std::function<std::optional<PageFile>(const std::string& path)> page;
};

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", what);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void serve_ui(WebKitURISchemeRequest* request, gpointer state_ptr) {
  const auto* scheme = static_cast<const SchemeState*>(state_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed || g_strcmp0(g_uri_get_host(parsed), "app") != 0) {
    if (parsed) g_uri_unref(parsed);
    finish_not_found(request, uri);
    return;
  }
  const std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  std::optional<PageFile> page;
  if (scheme->page) {
    try {
      page = scheme->page(path);
    } catch (...) {
      page.reset();
    }
  }
  if (!page) {
    finish_not_found(request, path.c_str());
    return;
  }

  const auto size = static_cast<gint64>(page->body.size());
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

WebKitWebContext* new_ui_context(const ViewHooks& hooks) {
  // Nothing the page keeps is worth a file on disk: settings live in the
  // application, so the context stores no cookies, cache or local storage.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  // Must be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* scheme = new SchemeState{hooks.page};
  webkit_web_context_register_uri_scheme(ctx, kUiScheme, &serve_ui, scheme,
                                         [](gpointer p) { delete static_cast<SchemeState*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUiScheme);
  return ctx;
}

// The context the views are made on: owned here until released, and by
// each view on it.
WebKitWebContext* g_context = nullptr;

WebKitWebContext* ui_context(const ViewHooks& hooks) {
  if (!g_context) g_context = new_ui_context(hooks);
  return g_context;
}

// --- the bridge ----------------------------------------------------------

struct ViewState {
  ViewState(ViewHooks h, WebKitWebView* v, WebKitWebContext* ctx)
      : hooks(std::move(h)), view(v), context(WEBKIT_WEB_CONTEXT(g_object_ref(ctx))) {}
  ~ViewState() { g_object_unref(context); }
  ViewState(const ViewState&) = delete;
  ViewState& operator=(const ViewState&) = delete;

  ViewHooks hooks;
  WebKitWebView* view = nullptr;  // not owned: the state lives on the view
  // Held for as long as the view lives: a released context ends only
  // after its last view.
  WebKitWebContext* context = nullptr;
};

// One call's way back to the page. The application answers on a worker
// thread; the answer is handed to the UI thread, where WebKit may be
// touched. If the application lets go of the callback without answering,
// the page still gets an error instead of a promise that never settles.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_.exchange(true)) {
      post(Answer{false, kNoAnswer});
    } else if (!posted_) {
      release(reply_, context_);
    }
  }

  void answer(Answer a) {
    if (answered_.exchange(true)) return;
    post(std::move(a));
  }

 private:
  struct Delivery {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    Answer answer;
  };

  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void post(Answer a) {
    posted_ = true;
    auto* d = new Delivery{reply_, context_, std::move(a)};
    g_idle_add_full(G_PRIORITY_DEFAULT, &PendingReply::deliver, d, [](gpointer p) {
      auto* delivery = static_cast<Delivery*>(p);
      release(delivery->reply, delivery->context);
      delete delivery;
    });
  }

  static gboolean deliver(gpointer p) {
    auto* d = static_cast<Delivery*>(p);
    if (!d->answer.ok) {
      webkit_script_message_reply_return_error_message(d->reply, d->answer.body.c_str());
      return G_SOURCE_REMOVE;
    }
    const std::string& json = d->answer.body.empty() ? std::string("null") : d->answer.body;
    JSCValue* value = jsc_value_new_from_json(d->context, json.c_str());
    JSCException* exception = jsc_context_get_exception(d->context);
    if (!value || exception) {
      if (exception) jsc_context_clear_exception(d->context);
      webkit_script_message_reply_return_error_message(d->reply, kBadAnswer);
    } else {
      webkit_script_message_reply_return_value(d->reply, value);
    }
    if (value) g_object_unref(value);
    return G_SOURCE_REMOVE;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
  bool posted_ = false;
};

std::string string_property(JSCValue* object, const char* name, bool* is_string) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  *is_string = v && jsc_value_is_string(v);
  if (*is_string) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer state_ptr) {
  auto* state = static_cast<ViewState*>(state_ptr);
  // Only the UI's own pages may run commands.
  if (!state->view || !is_ui_uri(webkit_web_view_get_uri(state->view))) {
    webkit_script_message_reply_return_error_message(reply, kForeignPage);
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, kBadCall);
    return TRUE;
  }
  bool command_ok = false;
  std::string command = string_property(message, "command", &command_ok);
  if (!command_ok) {
    webkit_script_message_reply_return_error_message(reply, kBadCall);
    return TRUE;
  }
  // The bridge script sends the arguments as JSON text, or null for none.
  std::string args_json;
  JSCValue* args = jsc_value_object_get_property(message, "args");
  const bool args_ok = args && (jsc_value_is_string(args) || jsc_value_is_null(args) ||
                                jsc_value_is_undefined(args));
  if (args_ok && jsc_value_is_string(args)) {
    char* json = jsc_value_to_string(args);
    args_json = json ? json : "";
    g_free(json);
  }
  if (args) g_object_unref(args);
  if (!args_ok) {
    webkit_script_message_reply_return_error_message(reply, kBadArgs);
    return TRUE;
  }

  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (!state->hooks.dispatch) {
    pending->answer(Answer{false, kNoAnswer});
    return TRUE;
  }
  try {
    state->hooks.dispatch(std::move(command), std::move(args_json),
                          [pending](Answer a) { pending->answer(std::move(a)); });
  } catch (...) {
    pending->answer(Answer{false, kNoAnswer});
  }
  return TRUE;
}

// --- navigation ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer state_ptr) {
  auto* state = static_cast<ViewState*>(state_ptr);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_ui_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A web address the user clicked goes to the browser; nothing else
  // leaves the window, and nothing opens in it.
  if (is_web_uri(uri) && webkit_navigation_action_is_user_gesture(action) &&
      state->hooks.open_external) {
    try {
      state->hooks.open_external(uri);
    } catch (...) {
      log(state->hooks, LogLevel::Warn, "외부 주소 열기 실패", {{"url", uri}});
    }
  } else {
    log(state->hooks, LogLevel::Info, "페이지 이동 거부", {{"url", uri ? uri : ""}});
  }
  return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer state_ptr) {
  auto* state = static_cast<ViewState*>(state_ptr);
  if (!state->hooks.web_process_gone) return;
  try {
    state->hooks.web_process_gone(static_cast<int>(reason));
  } catch (...) {
  }
}

// --- the table -----------------------------------------------------------

GtkWidget* create_view(ViewHooks hooks) {
  WebKitWebContext* context = ui_context(hooks);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings,
                                              g_getenv("KELVRO_WEB_INSPECTOR") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The pages are plain documents with one small chart: drawing them on the
  // CPU needs no GL context, which on a software-rendered display (a VM, a
  // remote session) alone costs the web process some 90 MB.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  auto* state = new ViewState(std::move(hooks), view, context);
  g_object_set_data_full(G_OBJECT(view), kStateKey, state,
                         [](gpointer p) { delete static_cast<ViewState*>(p); });
  g_signal_connect(webkit_web_view_get_user_content_manager(view),
                   "script-message-with-reply-received::kelvro", G_CALLBACK(&on_invoke), state);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), state);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), state);
  return GTK_WIDGET(view);
}

void load(GtkWidget* view, const char* uri) {
  if (!WEBKIT_IS_WEB_VIEW(view)) return;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
}

void reload(GtkWidget* view) {
  if (!WEBKIT_IS_WEB_VIEW(view)) return;
  webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
}

void release_context() {
  if (!g_context) return;
  g_object_unref(g_context);
  g_context = nullptr;
}

constexpr Module kModule{kModuleVersion, &create_view, &load, &reload, &release_context};

}  // namespace

}  // namespace kelvro_desktop::webview

extern "C" __attribute__((visibility("default"))) const kelvro_desktop::webview::Module*
kelvro_webview_module() {
  return &kelvro_desktop::webview::kModule;
}
