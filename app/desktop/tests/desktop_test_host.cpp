// The desktop layer as the application runs it, with a stub command
// dispatcher, for the window and tray tests. It prints what the tests wait
// for on stdout ("READY <bus name>", "LOG …", "OPEN <url>", "EXIT <code>")
// and exports io.kelvro.TestHost on the session bus so a test can read the
// page, take a snapshot, close the window or ask whether it is visible.
//
// Set by the environment:
//   KELVRO_HOST_APP_ID          application id (each test its own)
//   KELVRO_HOST_TRAY            "1": build the tray
//   KELVRO_HOST_TRAY_TEXT       the tray's title and tooltip (unset: the default)
//   KELVRO_HOST_HIDE_ON_CLOSE   "1": closing hides (changeable from the page
//                               with the command test_set_hide_on_close)
//   KELVRO_HOST_HIDDEN_ALLOWED  "1": "--hidden" is honoured
//   KELVRO_HOST_FAIL_STARTUP    setup fails with this text
//   KELVRO_HOST_CRASH_DIR       the application's crash handlers, writing
//                               their record into this directory
//   KELVRO_HOST_MAX_RELOADS     automatic reloads a minute after a dead web
//                               process (the default policy's otherwise)
//   KELVRO_HOST_RELEASE_MS      how long the window stays hidden before its
//                               web view is dropped (the default otherwise)
//
// Like the application, this program does not link WebKit: the window
// loads it with the web view module. What the control object needs of
// WebKit (running a script, a snapshot) it takes from the library the
// module brought in, once there is a view.
#include <cairo.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/src/desktop_app.hpp"
#include "app/desktop/src/web_view.hpp"
#include "app/telemetry/src/telemetry.hpp"
#include "base/src/log.hpp"

namespace {

std::atomic<bool> g_hide_on_close{false};
kelvro_desktop::DesktopControl* g_control = nullptr;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Answers on a worker thread, as the real dispatcher does.
class StubDispatcher final : public kelvro_shell::IpcDispatcher {
 public:
  void dispatch(std::string command, std::string args_json, kelvro_shell::IpcDone done) override {
    std::thread([command = std::move(command), args_json = std::move(args_json),
                 done = std::move(done)]() mutable {
      if (command == "get_app_state") {
        done(
            {true,
             R"({"configured":false,"state":"unconfigured","recovery_pending":0,)"
             R"("alarm":null,"auto_rebalance":false,"budget_cap_usdt":null,)"
             R"("last_cycle":null,"signed_in":false,"okx_region":"global","okx_demo_trading":false,"clock_offset_seconds":null})"});
      } else if (command == "test_echo") {
        done({true, args_json.empty() ? "null" : args_json});
      } else if (command == "test_slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        done({true, "\"slow\""});
      } else if (command == "test_set_hide_on_close") {
        const auto args = nlohmann::json::parse(args_json, nullptr, false);
        const bool on = args.is_object() && args.value("enabled", false);
        g_hide_on_close = on;
        done({true, on ? "true" : "false"});
      } else if (command == "test_hide_via_post") {
        // From this worker thread, the way the application's threads reach
        // the window.
        g_control->post([] { g_control->hide_main_window(); });
        done({true, "true"});
      } else if (command == "test_drop") {
        // Lets go of the callback without answering.
      } else if (command == "test_bad_json") {
        done({true, "{not json"});
      } else {
        done({false, "알 수 없는 명령: " + command});
      }
    }).detach();
  }
};

// --- the control object ---------------------------------------------------

constexpr const char* kControlXml = R"(<node>
  <interface name="io.kelvro.TestHost">
    <method name="Eval"><arg name="body" type="s" direction="in"/><arg name="result" type="s" direction="out"/></method>
    <method name="Snapshot"><arg name="path" type="s" direction="in"/><arg name="deviation" type="d" direction="out"/></method>
    <method name="Visible"><arg name="visible" type="b" direction="out"/></method>
    <method name="WindowShot"><arg name="path" type="s" direction="in"/><arg name="deviation" type="d" direction="out"/></method>
    <method name="Showing"><arg name="child" type="s" direction="out"/></method>
    <method name="PressReload"><arg name="pressed" type="b" direction="out"/></method>
    <method name="HasView"><arg name="exists" type="b" direction="out"/></method>
    <method name="Show"/>
    <method name="Hide"/>
    <method name="Close"/>
  </interface>
</node>)";

kelvro_desktop::DesktopApp* g_app = nullptr;

// WebKit's functions the control object calls, found in the already loaded
// library (never loading it: without a view it is not there).
struct WebKitCalls {
  decltype(&webkit_web_view_call_async_javascript_function) call_async = nullptr;
  decltype(&webkit_web_view_call_async_javascript_function_finish) call_async_finish = nullptr;
  decltype(&webkit_web_view_get_snapshot) snapshot = nullptr;
  decltype(&webkit_web_view_get_snapshot_finish) snapshot_finish = nullptr;
  decltype(&jsc_value_is_undefined) is_undefined = nullptr;
  decltype(&jsc_value_to_string) to_string = nullptr;
};

template <class F>
bool find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

const WebKitCalls* webkit_calls() {
  static WebKitCalls calls;
  static bool found = false;
  if (found) return &calls;
  void* library = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return nullptr;
  // Found through WebKit's library: JavaScriptCore is one it needs.
  found = find(library, "webkit_web_view_call_async_javascript_function", calls.call_async) &&
          find(library, "webkit_web_view_call_async_javascript_function_finish",
               calls.call_async_finish) &&
          find(library, "webkit_web_view_get_snapshot", calls.snapshot) &&
          find(library, "webkit_web_view_get_snapshot_finish", calls.snapshot_finish) &&
          find(library, "jsc_value_is_undefined", calls.is_undefined) &&
          find(library, "jsc_value_to_string", calls.to_string);
  // Not closed: the module keeps the library loaded anyway.
  return found ? &calls : nullptr;
}

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* invocation = static_cast<GDBusMethodInvocation*>(data);
  const WebKitCalls* webkit = webkit_calls();
  GError* err = nullptr;
  JSCValue* value = webkit->call_async_finish(reinterpret_cast<WebKitWebView*>(source), result,
                                              &err);
  if (!value) {
    g_dbus_method_invocation_return_dbus_error(invocation, "io.kelvro.TestHost.JsError",
                                               err ? err->message : "no value");
    if (err) g_error_free(err);
    return;
  }
  char* text = webkit->is_undefined(value) ? g_strdup("undefined") : webkit->to_string(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text ? text : ""));
  g_free(text);
  g_object_unref(value);
}

// The standard deviation of the pixels' brightness: near zero for a blank
// (single-colour) window.
double brightness_deviation(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (!data || w == 0 || h == 0) return 0;
  double sum = 0, sum2 = 0;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = row[x];
      const double v = 0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff);
      sum += v;
      sum2 += v * v;
    }
  }
  const double n = static_cast<double>(w) * h;
  const double mean = sum / n;
  return std::sqrt(std::max(0.0, sum2 / n - mean * mean));
}

// What the window shows: "page", or "message" in place of a page whose
// web process kept dying.
std::string showing() {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(g_app->window()));
  if (!child || !GTK_IS_STACK(child)) return "none";
  const gchar* name = gtk_stack_get_visible_child_name(GTK_STACK(child));
  return name ? name : "none";
}

// The message's reload button, found as a person would: by its text.
GtkButton* find_button(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget)) {
    const gchar* l = gtk_button_get_label(GTK_BUTTON(widget));
    if (l && std::string(l) == label) return GTK_BUTTON(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkButton* found = nullptr;
  for (GList* c = children; c && !found; c = c->next)
    found = find_button(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

// The window as the display shows it (the X server's pixels, not the web
// view's own rendering), written as PNG; the brightness spread as for
// Snapshot, or a negative value when it could not be taken.
double window_shot(const std::string& path) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_app->window()));
  if (!w) return -1;
  const int width = gdk_window_get_width(w);
  const int height = gdk_window_get_height(w);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
  if (!pixbuf) return -1;
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  const double dev = brightness_deviation(surface);
  cairo_surface_destroy(surface);
  g_object_unref(pixbuf);
  return dev;
}

struct SnapshotCall {
  GDBusMethodInvocation* invocation;
  std::string path;
};

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<SnapshotCall*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_calls()->snapshot_finish(
      reinterpret_cast<WebKitWebView*>(source), result, &err);
  if (!surface) {
    g_dbus_method_invocation_return_dbus_error(call->invocation, "io.kelvro.TestHost.Snapshot",
                                               err ? err->message : "no snapshot");
    if (err) g_error_free(err);
  } else {
    cairo_surface_write_to_png(surface, call->path.c_str());
    const double dev = brightness_deviation(surface);
    cairo_surface_destroy(surface);
    g_dbus_method_invocation_return_value(call->invocation, g_variant_new("(d)", dev));
  }
  delete call;
}

void on_control(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  // Without a web view (hidden, released) there is no page to ask.
  const bool needs_page = m == "Eval" || m == "Snapshot";
  if (needs_page && !g_app->web_view()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "io.kelvro.TestHost.NoView",
                                               "no web view");
    return;
  }
  const WebKitCalls* webkit = needs_page ? webkit_calls() : nullptr;
  if (needs_page && !webkit) {
    g_dbus_method_invocation_return_dbus_error(invocation, "io.kelvro.TestHost.NoWebKit",
                                               "WebKit's functions not found");
    return;
  }
  auto* view = reinterpret_cast<WebKitWebView*>(g_app->web_view());
  if (m == "Eval") {
    const gchar* body = nullptr;
    g_variant_get(params, "(&s)", &body);
    webkit->call_async(view, body, -1, nullptr, nullptr, nullptr, nullptr, &on_eval_done,
                       invocation);
  } else if (m == "Snapshot") {
    const gchar* path = nullptr;
    g_variant_get(params, "(&s)", &path);
    webkit->snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                     &on_snapshot_done, new SnapshotCall{invocation, path});
  } else if (m == "Visible") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(b)", g_app->main_window_visible()));
  } else if (m == "WindowShot") {
    const gchar* path = nullptr;
    g_variant_get(params, "(&s)", &path);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(d)", window_shot(path)));
  } else if (m == "Showing") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", showing().c_str()));
  } else if (m == "PressReload") {
    GtkButton* button = find_button(GTK_WIDGET(g_app->window()), kelvro_desktop::kReloadButtonText);
    const bool pressable = button && gtk_widget_is_drawable(GTK_WIDGET(button));
    if (pressable) gtk_button_clicked(button);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", pressable));
  } else if (m == "HasView") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(b)", g_app->web_view() != nullptr));
  } else if (m == "Show") {
    g_app->show_main_window();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "Hide") {
    g_app->hide_main_window();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "Close") {
    // Answered first: the close may end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_window_close(g_app->window());
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}

bool export_control(GDBusConnection* bus) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&on_control, nullptr, nullptr, {}};
  const guint id = g_dbus_connection_register_object(
      bus, "/io/kelvro/TestHost", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  return id != 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelvro_base::log::set_sink([](const kelvro_base::log::Record& r) {
    std::string line = "LOG " + std::string(kelvro_base::log::level_name(r.level)) + " " +
                       r.target + " " + r.message;
    for (const auto& f : r.fields) line += " " + f.name + "=" + f.value;
    say(line);
  });
  g_hide_on_close = env_or("KELVRO_HOST_HIDE_ON_CLOSE", "0") == "1";

  kelvro_desktop::DesktopOptions options;
  options.args.assign(argv, argv + argc);
  options.application_id = env_or("KELVRO_HOST_APP_ID", "io.kelvro.KelvroTest");
  options.with_tray = env_or("KELVRO_HOST_TRAY", "0") == "1";
  if (const std::string max = env_or("KELVRO_HOST_MAX_RELOADS", ""); !max.empty())
    options.reload_policy.max_reloads = std::atoi(max.c_str());
  if (const std::string ms = env_or("KELVRO_HOST_RELEASE_MS", ""); !ms.empty())
    options.view_release_delay = std::chrono::milliseconds(std::atoll(ms.c_str()));
  // As the application does: a crash of this process leaves a record.
  if (const std::string dir = env_or("KELVRO_HOST_CRASH_DIR", ""); !dir.empty()) {
    if (!kelvro_telemetry::install_crash_handlers(dir)) {
      say("NO-CRASH-HANDLERS");
      return 4;
    }
  }

  kelvro_desktop::DesktopHooks hooks;
  hooks.hide_on_close = [] { return g_hide_on_close.load(); };
  hooks.hidden_start_allowed = [] { return env_or("KELVRO_HOST_HIDDEN_ALLOWED", "0") == "1"; };
  hooks.on_startup = [](kelvro_desktop::DesktopControl&) -> kelvro_base::Status<std::string> {
    const std::string fail = env_or("KELVRO_HOST_FAIL_STARTUP", "");
    if (!fail.empty()) return kelvro_base::fail(fail);
    return {};
  };
  hooks.on_running = [](kelvro_desktop::DesktopControl&) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(g_app->application()));
    if (!bus || !export_control(bus)) {
      say("NO-CONTROL");
      return;
    }
    say(std::string("READY ") + g_dbus_connection_get_unique_name(bus));
  };
  hooks.open_external = [](const std::string& url) { say("OPEN " + url); };
  if (const std::string text = env_or("KELVRO_HOST_TRAY_TEXT", ""); !text.empty())
    hooks.tray_text = [text] { return text; };

  kelvro_desktop::DesktopApp app(options, std::make_shared<StubDispatcher>(), hooks);
  g_app = &app;
  g_control = &app;
  const int code = app.run();
  say("EXIT " + std::to_string(code));
  return code;
}
