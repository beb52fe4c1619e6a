/*
 * Puts a StatusNotifierItem object on the session bus and answers the panel's reads and calls on
 * it. build_tray makes the object and its start method does the work in a fixed order: check that
 * a watcher exists, export the item, export its menu, then watch the watcher's name so that each
 * appearance triggers a registration. Left clicks and menu clicks both end in the TrayActions
 * callbacks. A timer compares the current text with the last announced one and signals the panel
 * on a change. The bus callbacks hold a raw pointer to the object, so its destructor withdraws
 * them.
 */
#include "app/desktop/src/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "app/desktop/src/tray_menu.hpp"
#include "app/pages/src/ui_assets.hpp"
#include "base/src/log.hpp"

namespace kelvro_desktop {

namespace {

constexpr const char* kLogTarget = "kelvro_desktop::tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Both menu ids must be positive and distinct: export_tray_menu rejects anything else, because 0
// is the menu's own root.
constexpr int kOpenId = 1;
constexpr int kQuitId = 2;
// Generous for a local bus, short enough not to freeze the window.
constexpr int kBusTimeoutMs = 1000;

// GDBus answers introspection from this text and checks incoming calls against it before on_method
// sees them. A property added here needs a branch of the same type in on_get_property, or reading
// it gives an error.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The icon at the sizes panels ask for, as ARGB32 in network byte order.
GVariant* icon_pixmaps() {
  // Returns a floating variant. When the image is missing or cannot be decoded the array is simply
  // empty, so a bad icon does not stop the tray from starting.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  auto png = kelvro_pages::app_icon_png();
  GdkPixbuf* source = nullptr;
  if (png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      source = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf it hands out, so a reference of our own is needed to keep it
      // past the unref of the loader below.
      if (source) g_object_ref(source);
    } else {
      // A loader must be closed before its last reference goes, also after a failed write, or
      // gdk-pixbuf warns.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (source) {
    for (const int size : {16, 22, 24, 32, 48, 64}) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
      if (!scaled) continue;
      // The copy loop reads four bytes a pixel, so an image without alpha gets an opaque alpha
      // channel first. Both branches yield a reference owned here, which lets one unref below
      // serve either case.
      GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled)
                            ? static_cast<GdkPixbuf*>(g_object_ref(scaled))
                            : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
      // Source rows may be padded, so they are stepped by the rowstride, while the output is
      // packed tightly. At size 16, the pixel x=3, y=2 is written at byte (2 * 16 + 3) * 4 = 140.
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* px = gdk_pixbuf_read_pixels(rgba);
      const auto count = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
      auto* argb = static_cast<guchar*>(g_malloc(count * 4));
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const guchar* s = px + y * stride + x * 4;
          guchar* d = argb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                              static_cast<std::size_t>(x)) *
                                 4;
          // The pixbuf stores R, G, B, A and the item wants A, R, G, B. Writing single bytes gives
          // the same order on any host, with no swapping.
          d[0] = s[3];
          d[1] = s[0];
          d[2] = s[1];
          d[3] = s[2];
        }
      }
      // The variant takes over the argb buffer without copying and calls g_free on it when it is
      // released, so the buffer must not be freed here.
      g_variant_builder_add(
          &b, "(ii@ay)", size, size,
          g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, argb, count * 4, TRUE, g_free, argb));
      g_object_unref(rgba);
      g_object_unref(scaled);
    }
    g_object_unref(source);
  }
  return g_variant_builder_end(&b);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class SniTray final : public Tray {
 public:
  SniTray(GDBusConnection* bus, std::string id, TrayActions actions)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        id_(std::move(id)),
        actions_(std::move(actions)) {}

  // Also runs after a start that failed halfway, hence the check of each handle before it is
  // released. The timer, the watch and the exported object go first, since their callbacks use
  // this object.
  ~SniTray() override {
    if (text_timer_ != 0) g_source_remove(text_timer_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (registration_id_ != 0) g_dbus_connection_unregister_object(bus_, registration_id_);
    if (cancellable_) {
      // A registration call may still be in flight; cancelling it makes on_registered finish
      // quietly with a cancelled error.
      g_cancellable_cancel(cancellable_);
      g_object_unref(cancellable_);
    }
    if (icon_) g_variant_unref(icon_);
    if (node_) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  // Each step returns at its first failure and leaves what was already set up to the destructor.
  // The item and the menu must be exported before the name watch starts, because that watch is
  // what invites the panel to read them.
  kelvro_base::Status<std::string> start() {
    GError* err = nullptr;
    // A bus with no watcher has nothing that would show the icon.
    GVariant* has = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kTrayWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
    if (!has) return fail_with("상태 표시 영역 확인 실패", err);
    gboolean present = FALSE;
    g_variant_get(has, "(b)", &present);
    g_variant_unref(has);
    // The bus answered, but nobody owns the watcher's name. This is told apart from a failed call
    // above, which carries a GError.
    if (!present) {
      return kelvro_base::fail(std::string("상태 표시 영역(") + kTrayWatcherName + ")이 없음");
    }

    node_ = g_dbus_node_info_new_for_xml(kItemXml, &err);
    if (!node_) return fail_with("트레이 인터페이스 오류", err);
    // Rendered once and kept, so that reads of IconPixmap need no scaling. Sinking turns the
    // floating result into a reference the destructor can release.
    icon_ = g_variant_ref_sink(icon_pixmaps());
    static const GDBusInterfaceVTable vtable = {
        &SniTray::on_method, &SniTray::on_get_property, nullptr, {}};
    registration_id_ = g_dbus_connection_register_object(bus_, kTrayItemPath, node_->interfaces[0],
                                                         &vtable, this, nullptr, &err);
    if (registration_id_ == 0) return fail_with("트레이 객체 등록 실패", err);

    auto menu = export_tray_menu(bus_, kTrayMenuPath,
                                 {{kOpenId, "Kelvro 열기"}, {kQuitId, "종료"}},
                                 [this](int id) { on_item(id); });
    if (!menu) return kelvro_base::fail(menu.error());
    menu_ = std::move(*menu);

    // The watcher is told about the item when it is seen, and again each
    // time it comes back (a restarted panel forgets every item). The item
    // and its menu are both on the bus by now, so the panel's first reads
    // find them.
    cancellable_ = g_cancellable_new();
    watch_id_ =
        g_bus_watch_name_on_connection(bus_, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &SniTray::on_watcher_appeared, nullptr, this, nullptr);
    // The text changes with the trading environment; the panel only reads it
    // again when told.
    shown_text_ = text();
    // Without a text callback the text is fixed, so no timer is started. The text recorded just
    // above is the baseline: only later differences are announced.
    if (actions_.text) text_timer_ = g_timeout_add_seconds(kTextPollSeconds, &SniTray::on_text_timer, this);
    return {};
  }

 private:
  // Takes ownership of err and frees it after its message has been copied into the result.
  static kelvro_base::Status<std::string> fail_with(const char* what, GError* err) {
    std::string text = std::string(what) + ": " + (err ? err->message : "알 수 없는 오류");
    if (err) g_error_free(err);
    return kelvro_base::fail(std::move(text));
  }

  void on_item(int id) {
    if (id == kOpenId && actions_.open) actions_.open();
    if (id == kQuitId && actions_.quit) actions_.quit();
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar* /*name*/,
                                  const gchar* /*owner*/, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    // The item is announced by the connection's unique name, not by a path, so the panel looks for
    // it at its standard path, kTrayItemPath. The call is asynchronous and may take up to five
    // seconds (1000 ms * 5) without holding up the window.
    g_dbus_connection_call(bus, kTrayWatcherName, "/StatusNotifierWatcher", kTrayWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs * 5, self->cancellable_,
                           &SniTray::on_registered, nullptr);
  }

  // Gets no pointer to the tray, because it can run after the tray has been destroyed.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    // Cancellation means the tray is being torn down and is not worth a warning. Other failures
    // are only logged; the next appearance of the watcher tries again.
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      kelvro_base::log::warn(kLogTarget, "트레이 등록 실패", {{"error", err->message}});
    }
    g_error_free(err);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    // Only a left click means something; the menu is the host's to show.
    if (std::strcmp(method, "Activate") == 0 && self->actions_.open) self->actions_.open();
    // Every method in kItemXml has no output, so one empty reply fits all of them. ContextMenu,
    // SecondaryActivate and Scroll are answered too, which keeps the caller from waiting for its
    // timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // GDBus takes over the returned reference, and a null return must come with the error set.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id_.c_str());
    if (p == "Title") return g_variant_new_string(self->text().c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // No themed icon is installed to name; hosts draw the pixmaps.
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" ||
        p == "AttentionIconName" || p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // icon_ is no longer floating, so an extra reference is handed out; returning it bare would
    // give away the tray's own.
    if (p == "IconPixmap") return g_variant_ref(self->icon_);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->text().c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static constexpr guint kTextPollSeconds = 3;

  // Never empty: an unset callback or an empty answer both become "Kelvro", so the title and the
  // tooltip always have something to show.
  std::string text() const {
    if (!actions_.text) return "Kelvro";
    std::string t = actions_.text();
    return t.empty() ? std::string("Kelvro") : t;
  }

  static gboolean on_text_timer(gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    std::string now = self->text();
    if (now != self->shown_text_) {
      // Stored before the signals go out, so a given change is announced once and not at every
      // tick.
      self->shown_text_ = std::move(now);
      // These signals carry no value; they only tell the panel to read Title and ToolTip again,
      // which calls text() afresh.
      for (const char* name : {"NewTitle", "NewToolTip"})
        g_dbus_connection_emit_signal(self->bus_, nullptr, kTrayItemPath,
                                      kItemInterface, name, nullptr, nullptr);
    }
    return G_SOURCE_CONTINUE;
  }

  GDBusConnection* bus_;
  std::string id_;
  TrayActions actions_;
  std::string shown_text_;
  guint text_timer_ = 0;
  GDBusNodeInfo* node_ = nullptr;
  GVariant* icon_ = nullptr;
  guint registration_id_ = 0;
  guint watch_id_ = 0;
  GCancellable* cancellable_ = nullptr;
  // Declared last and so destroyed first among the members: the menu's click callback points at
  // this tray and uses actions_. The menu holds its own reference to the bus, so the unref in the
  // destructor body does not affect it.
  std::unique_ptr<TrayMenu> menu_;
};

}  // namespace

kelvro_base::Result<std::unique_ptr<Tray>, std::string> build_tray(GDBusConnection* bus,
                                                                   const std::string& id,
                                                                   TrayActions actions) {
  if (!bus) return kelvro_base::fail(std::string("세션 버스에 연결되지 않음"));
  auto tray = std::make_unique<SniTray>(bus, id, std::move(actions));
  // On failure the half-started tray is destroyed on return, which withdraws whatever it had
  // already put on the bus.
  if (auto started = tray->start(); !started) return kelvro_base::fail(started.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace kelvro_desktop
