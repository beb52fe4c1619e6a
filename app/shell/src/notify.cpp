#include "app/shell/src/notify.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "base/src/utf8.hpp"

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;

// GIO is loaded on the first notification, not with the program: a process
// that never shows one (the command line, the simulators) stays free of
// GLib. The headers give the types and constants; every function is reached
// through this table.
struct GioApi {
  gchar* (*address_get_for_bus_sync)(GBusType, GCancellable*, GError**) = nullptr;
  GDBusConnection* (*connection_new_for_address_sync)(const gchar*, GDBusConnectionFlags,
                                                      GDBusAuthObserver*, GCancellable*,
                                                      GError**) = nullptr;
  gboolean (*connection_is_closed)(GDBusConnection*) = nullptr;
  void (*connection_close)(GDBusConnection*, GCancellable*, GAsyncReadyCallback,
                           gpointer) = nullptr;
  GVariant* (*connection_call_sync)(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant*, const GVariantType*, GDBusCallFlags,
                                    gint, GCancellable*, GError**) = nullptr;
  GVariant* (*variant_new)(const gchar*, ...) = nullptr;
  void (*variant_unref)(GVariant*) = nullptr;
  gpointer (*object_ref)(gpointer) = nullptr;
  void (*object_unref)(gpointer) = nullptr;
  void (*error_free)(GError*) = nullptr;
  void (*free)(gpointer) = nullptr;
  GCancellable* (*cancellable_new)() = nullptr;
  void (*cancellable_cancel)(GCancellable*) = nullptr;
};

template <class Fn>
bool resolve(void* lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(lib, name));
  return out != nullptr;
}

// The loaded table, or why it could not be loaded (kept for every later
// call: the library does not appear while the process runs).
struct LoadedApi {
  GioApi api;
  std::string error;
};

const LoadedApi& loaded_api() {
  static const LoadedApi loaded = [] {
    LoadedApi l;
    // Never unloaded: GLib does not support being unloaded.
    void* lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      l.error = std::string("GIO could not be loaded: ") + (why ? why : "unknown error");
      return l;
    }
    GioApi& a = l.api;
    const bool ok =
        resolve(lib, "g_dbus_address_get_for_bus_sync", a.address_get_for_bus_sync) &&
        resolve(lib, "g_dbus_connection_new_for_address_sync", a.connection_new_for_address_sync) &&
        resolve(lib, "g_dbus_connection_is_closed", a.connection_is_closed) &&
        resolve(lib, "g_dbus_connection_close", a.connection_close) &&
        resolve(lib, "g_dbus_connection_call_sync", a.connection_call_sync) &&
        resolve(lib, "g_variant_new", a.variant_new) &&
        resolve(lib, "g_variant_unref", a.variant_unref) &&
        resolve(lib, "g_object_ref", a.object_ref) &&
        resolve(lib, "g_object_unref", a.object_unref) &&
        resolve(lib, "g_error_free", a.error_free) && resolve(lib, "g_free", a.free) &&
        resolve(lib, "g_cancellable_new", a.cancellable_new) &&
        resolve(lib, "g_cancellable_cancel", a.cancellable_cancel);
    if (!ok) {
      l.api = GioApi{};
      l.error = "GIO lacks a function this application needs";
    }
    return l;
  }();
  return loaded;
}

Result<const GioApi*, ShellError> api() {
  const LoadedApi& l = loaded_api();
  if (!l.error.empty()) return fail(ShellError::notification(l.error));
  return &l.api;
}

// Owns a GError.
struct Error {
  explicit Error(const GioApi& a) : api(a) {}
  ~Error() {
    if (e) api.error_free(e);
  }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  GError** out() { return &e; }
  std::string text() const {
    return e && e->message ? e->message : "unknown notification service error";
  }
  const GioApi& api;
  GError* e = nullptr;
};

// Cancels the connection it guards when the time runs out: a bus that
// accepts the socket but never finishes the handshake would otherwise hold
// the caller forever.
class Deadline {
 public:
  Deadline(const GioApi& a, std::chrono::milliseconds limit)
      : api_(a), cancellable_(a.cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        api_.cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    api_.object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard<std::mutex> lock(mu_);
    return expired_;
  }

 private:
  const GioApi& api_;
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

std::string span_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// D-Bus strings are valid UTF-8 without NUL, and GLib refuses anything else
// outright; a body carrying a stray byte from some server's answer is still
// worth showing, so such bytes become U+FFFD.
std::string dbus_text(std::string_view text) {
  std::string valid = kelvro_base::to_valid_utf8(text);
  if (valid.find('\0') == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size() + 8);
  for (char c : valid) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

// The connection, opened on the first notification and again after the bus
// has closed it. A connection of our own rather than GLib's shared one: the
// shared one ends the whole process when the bus goes away.
struct SystemNotifier::Bus {
  std::mutex mu;
  GDBusConnection* connection = nullptr;
};

SystemNotifier::SystemNotifier(std::chrono::milliseconds timeout)
    : timeout_(timeout), bus_(std::make_unique<Bus>()) {}

SystemNotifier::~SystemNotifier() {
  if (!bus_->connection) return;
  const GioApi& a = loaded_api().api;
  a.connection_close(bus_->connection, nullptr, nullptr, nullptr);
  a.object_unref(bus_->connection);
}

Status<ShellError> SystemNotifier::try_notify(NoticeKind kind, std::string_view body) {
  auto loaded = api();
  if (!loaded) return fail(loaded.error());
  const GioApi& a = **loaded;

  // A reference of this call's own, so the connection outlives a
  // concurrent reconnection; the call itself runs without our lock (GDBus
  // connections take calls from any thread).
  GDBusConnection* connection = nullptr;
  {
    std::lock_guard<std::mutex> held(bus_->mu);
    if (bus_->connection && a.connection_is_closed(bus_->connection)) {
      a.object_unref(bus_->connection);
      bus_->connection = nullptr;
    }
    if (!bus_->connection) {
      Deadline deadline(a, timeout_);
      Error err(a);
      gchar* address =
          a.address_get_for_bus_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), err.out());
      if (address) {
        bus_->connection = a.connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, deadline.cancellable(), err.out());
        a.free(address);
      }
      if (!bus_->connection) {
        if (deadline.expired())
          return fail(ShellError::notification("the session bus did not answer within " +
                                               span_text(timeout_)));
        return fail(ShellError::notification(err.text()));
      }
    }
    connection = static_cast<GDBusConnection*>(a.object_ref(bus_->connection));
  }

  const std::string app_name(kNotificationAppName);
  const std::string summary(notice_title(kind));
  const std::string text = dbus_text(body);
  const auto limit_ms = timeout_.count();
  const gint timeout_ms = limit_ms > std::numeric_limits<gint>::max()
                              ? std::numeric_limits<gint>::max()
                              : static_cast<gint>(limit_ms < 1 ? 1 : limit_ms);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout): a new notification, no icon, no actions, no hints, and
  // the daemon's own display time. The parameters are floating and taken
  // over by the call.
  GVariant* params =
      a.variant_new("(susssasa{sv}i)", app_name.c_str(), static_cast<guint32>(0), "",
                    summary.c_str(), text.c_str(), nullptr, nullptr, static_cast<gint32>(-1));
  Error err(a);
  GVariant* reply = a.connection_call_sync(connection, kService, kPath, kInterface, "Notify",
                                           params, reinterpret_cast<const GVariantType*>("(u)"),
                                           G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, err.out());
  a.object_unref(connection);
  if (!reply) return fail(ShellError::notification(err.text()));
  a.variant_unref(reply);
  return {};
}

}  // namespace kelvro_shell
