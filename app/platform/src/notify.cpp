#include "app/platform/src/notify.hpp"

#include <limits>
#include <mutex>
#include <string>

#include "app/platform/src/glib_loader.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_platform {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;

// GIO is loaded on the first notification, not with the program (see
// glib_loader.hpp). The headers give the types and constants; every
// function is reached through this table.
struct GioApi {
  glib::CoreApi core;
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
  void (*free)(gpointer) = nullptr;
};

bool fill(void* lib, GioApi& a) {
  using glib::resolve;
  return glib::resolve_core(lib, a.core) &&
         resolve(lib, "g_dbus_address_get_for_bus_sync", a.address_get_for_bus_sync) &&
         resolve(lib, "g_dbus_connection_new_for_address_sync",
                 a.connection_new_for_address_sync) &&
         resolve(lib, "g_dbus_connection_is_closed", a.connection_is_closed) &&
         resolve(lib, "g_dbus_connection_close", a.connection_close) &&
         resolve(lib, "g_dbus_connection_call_sync", a.connection_call_sync) &&
         resolve(lib, "g_variant_new", a.variant_new) &&
         resolve(lib, "g_variant_unref", a.variant_unref) &&
         resolve(lib, "g_object_ref", a.object_ref) && resolve(lib, "g_free", a.free);
}

const glib::Loaded<GioApi>& loaded_api() {
  static const glib::Loaded<GioApi> loaded = glib::load<GioApi>("libgio-2.0.so.0", "GIO", fill);
  return loaded;
}

Result<const GioApi*, std::string> api() {
  const auto& l = loaded_api();
  if (!l.error.empty()) return fail(l.error);
  return &l.api;
}

// GLib's text of a failed call.
std::string error_text(const glib::OwnedError& err) {
  return err.message_or("unknown notification service error");
}

// D-Bus strings are valid UTF-8 without NUL, and GLib refuses anything else
// outright; a body carrying a stray byte from some server's answer is still
// worth showing, so such bytes become U+FFFD (in the title too, which the
// caller chooses).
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
  a.core.object_unref(bus_->connection);
}

Status<std::string> SystemNotifier::show(std::string_view title, std::string_view body) {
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
      a.core.object_unref(bus_->connection);
      bus_->connection = nullptr;
    }
    if (!bus_->connection) {
      glib::Deadline deadline(a.core, timeout_);
      glib::OwnedError err(a.core);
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
          return fail("the session bus did not answer within " + glib::span_text(timeout_));
        return fail(error_text(err));
      }
    }
    connection = static_cast<GDBusConnection*>(a.object_ref(bus_->connection));
  }

  const std::string app_name(kNotificationAppName);
  const std::string summary = dbus_text(title);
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
  glib::OwnedError err(a.core);
  GVariant* reply = a.connection_call_sync(connection, kService, kPath, kInterface, "Notify",
                                           params, reinterpret_cast<const GVariantType*>("(u)"),
                                           G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, err.out());
  a.core.object_unref(connection);
  if (!reply) return fail(error_text(err));
  a.variant_unref(reply);
  return {};
}

}  // namespace kelvro_platform
