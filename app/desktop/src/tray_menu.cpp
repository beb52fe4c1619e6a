/*
 * Exports a flat menu as a com.canonical.dbusmenu object: id 0 is the root and the given items are
 * its only children. export_tray_menu checks the ids, and the object then answers the panel's
 * queries from a list that stays fixed for its lifetime. A click travels from on_method through
 * event to report_click, which queues it on the main loop so that the reply goes out before the
 * callback runs. Queued clicks are tracked in pending_, so destroying the menu drops them.
 */
#include "app/desktop/src/tray_menu.hpp"

#include <cstring>
#include <set>
#include <string_view>

namespace kelvro_desktop {

namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The items never change after construction, so one constant revision is enough and no
// LayoutUpdated signal is sent. A menu that could change would need both.
constexpr guint32 kRevision = 1;

// GDBus checks argument types against this text before calling on_method, which is why the
// g_variant_get calls there unpack without checking. Reply types must match the "out" arguments
// declared here.
constexpr const char* kMenuXml = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

class DbusTrayMenu final : public TrayMenu {
 public:
  DbusTrayMenu(GDBusConnection* bus, std::vector<TrayMenuItem> items,
               std::function<void(int)> clicked)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        items_(std::move(items)),
        clicked_(std::move(clicked)) {}

  // The object is withdrawn first so that no new call can queue a click, then the queued clicks
  // are dropped. Removing a source frees its Click but does not touch pending_, so the loop's
  // iterator stays valid.
  ~DbusTrayMenu() override {
    if (registration_id_ != 0) g_dbus_connection_unregister_object(bus_, registration_id_);
    for (guint source : pending_) g_source_remove(source);
    if (node_) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  kelvro_base::Status<std::string> start(const char* path) {
    GError* err = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kMenuXml, &err);
    if (!node_) return fail_with("트레이 메뉴 인터페이스 오류", err);
    static const GDBusInterfaceVTable vtable = {&DbusTrayMenu::on_method,
                                                &DbusTrayMenu::on_get_property, nullptr, {}};
    // The object is registered with a raw pointer to this menu, so the menu must not move or die
    // before it is unregistered.
    registration_id_ = g_dbus_connection_register_object(bus_, path, node_->interfaces[0],
                                                         &vtable, this, nullptr, &err);
    if (registration_id_ == 0) return fail_with("트레이 메뉴 등록 실패", err);
    return {};
  }

 private:
  static kelvro_base::Status<std::string> fail_with(const char* what, GError* err) {
    std::string text = std::string(what) + ": " + (err ? err->message : "알 수 없는 오류");
    if (err) g_error_free(err);
    return kelvro_base::fail(std::move(text));
  }

  // The pointer leads into items_ and stays valid because that vector is not modified after
  // construction. The root has no entry here, so id 0 gives null.
  const TrayMenuItem* item(gint32 id) const {
    for (const auto& i : items_)
      if (i.id == id) return &i;
    return nullptr;
  }
  // Accepts the root as well as the items. Handlers use this check before they answer for an id
  // the panel sent.
  bool known(gint32 id) const { return id == 0 || item(id) != nullptr; }

  // An item's properties, only the named ones when names are given.
  // Visible and enabled are the defaults and are said anyway: some panels
  // do not assume them.
  GVariant* properties(gint32 id, const std::set<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Takes over the value in either case: the builder absorbs it, or it is freed here.
    auto add = [&](const char* name, GVariant* value) {
      if (names.empty() || names.count(name)) {
        g_variant_builder_add(&b, "{sv}", name, value);
      } else {
        // A fresh variant is floating and belongs to nobody; sinking it first gives a proper
        // reference, which the unref then releases.
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      // Tells the panel that the root has children to show; the items themselves do not carry this
      // property.
      add("children-display", g_variant_new_string("submenu"));
    } else if (const TrayMenuItem* i = item(id)) {
      add("label", g_variant_new_string(i->label.c_str()));
      add("enabled", g_variant_new_boolean(TRUE));
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // A depth of 0 returns the node alone, 1 adds its children, and a negative depth means no limit.
  // With -1 the items are built with -2, but the recursion still ends there because only id 0 has
  // children.
  GVariant* layout(gint32 id, gint32 depth, const std::set<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (const auto& i : items_)
        g_variant_builder_add(&children, "v", layout(i.id, depth - 1, names));
    }
    // Passing the builder's address ends it and consumes its contents, so children needs no
    // cleanup afterwards.
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
  }

  // The "&s" format borrows each string from the variant, and the set stores copies. Callers can
  // therefore release the variant right after. An empty result means that all properties are
  // wanted.
  static std::set<std::string> names_of(GVariant* strv) {
    std::set<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, strv);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) out.insert(name);
    return out;
  }

  // Reports a click once the panel's call has been answered: "종료" ends the
  // main loop, and the panel should not be left waiting on a dead process.
  void report_click(gint32 id) {
    // The root counts as a known id, so a click on it reaches this point and is dropped here.
    if (!clicked_ || id == 0) return;
    struct Click {
      DbusTrayMenu* self;
      gint32 id;
      guint source;
    };
    // The source id is known only after the source has been added, so it is filled in afterwards.
    // This relies on running in the main loop's own thread, where the callback cannot fire before
    // this method returns.
    auto* click = new Click{this, id, 0};
    // Runs at default priority instead of the lower idle one, so redrawing and other idle work do
    // not hold back a click.
    click->source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Click*>(data);
          // Forgotten before the callback runs, because the source ends by itself on return; an id
          // left behind would make the destructor remove a source that no longer exists.
          c->self->pending_.erase(c->source);
          c->self->clicked_(c->id);
          return G_SOURCE_REMOVE;
        },
        click, [](gpointer data) { delete static_cast<Click*>(data); });
    pending_.insert(click->source);
  }

  // Only a click activates; "opened", "closed" and "hovered" are the panel
  // telling us about its own drawing.
  void event(gint32 id, const gchar* name) {
    if (std::strcmp(name, "clicked") == 0) report_click(id);
  }

  // Each path must answer the invocation exactly once, since answering also gives up its
  // reference. Branches that reject a call therefore return at once.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
    auto* self = static_cast<DbusTrayMenu*>(self_ptr);
    const std::string_view m = method;
    auto unknown = [&](gint32 id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", id);
    };
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      const auto wanted = names_of(names);
      g_variant_unref(names);
      if (!self->known(parent)) return unknown(parent);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kRevision,
                                    self->layout(parent, depth, wanted)));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      const auto wanted = names_of(names);
      std::vector<gint32> which;
      gsize n = 0;
      const auto* raw = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      // Copied because the raw array points into ids, and because the list may have to be extended
      // below.
      which.assign(raw, raw + n);
      if (which.empty()) {  // none named: every item
        // With items 1 and 2, an empty request becomes 0, 1, 2: the root's properties are
        // included.
        which.push_back(0);
        for (const auto& i : self->items_) which.push_back(i.id);
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      // Unknown ids are left out of the reply without an error, as this method has no output to
      // report them in.
      for (gint32 id : which)
        if (self->known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->properties(id, wanted));
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!self->known(id)) return unknown(id);
      // Builds a dictionary limited to the one name and looks it up, so the values come from the
      // same place as in GetLayout. A name the item does not have gives an empty dictionary and a
      // null value.
      GVariant* props = g_variant_ref_sink(self->properties(id, {name}));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (!value) {
        return g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      // The lookup returned a reference of its own and the reply took another, so ours is released
      // here.
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&svu)", &id, &name, nullptr, nullptr);
      if (!self->known(id)) return unknown(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->event(id, name);
    } else if (m == "EventGroup") {
      GVariant* events = g_variant_get_child_value(params, 0);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Names are copied into strings because they are used after events has been released.
      std::vector<std::pair<gint32, std::string>> good;
      const gsize n = g_variant_n_children(events);
      for (gsize k = 0; k < n; ++k) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get_child(events, k, "(i&svu)", &id, &name, nullptr, nullptr);
        if (self->known(id)) {
          good.emplace_back(id, name);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_unref(events);
      // Only a group in which every id is unknown fails as a whole. For ids 1 and 9 with items 1
      // and 2, the reply lists 9 as an error and the event for 1 is still handled; an empty group
      // succeeds.
      if (n > 0 && good.empty()) {
        // The builder was not consumed by a reply on this path, so its contents must be freed by
        // hand.
        g_variant_builder_clear(&errors);
        return g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such menu items");
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [id, name] : good) self->event(id, name.c_str());
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!self->known(id)) return unknown(id);
      // No update is needed before showing, because the items are fixed.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids = g_variant_get_child_value(params, 0);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gsize n = 0;
      const auto* raw = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      for (gsize k = 0; k < n; ++k)
        if (!self->known(raw[k])) g_variant_builder_add(&errors, "i", raw[k]);
      g_variant_unref(ids);
      // The first list, of menus needing an update, is always empty for the same reason; the
      // second names the unknown ids.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    &errors));
    } else {
      // Every method declared in kMenuXml has a branch above. This keeps a caller from being left
      // without a reply if one is declared there but not handled.
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer) {
    const std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  GDBusConnection* bus_;
  std::vector<TrayMenuItem> items_;
  std::function<void(int)> clicked_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_id_ = 0;
  // Source ids of clicks queued but not yet delivered. Each leaves the set when it runs, and the
  // destructor cancels the rest.
  std::set<guint> pending_;
};

}  // namespace

kelvro_base::Result<std::unique_ptr<TrayMenu>, std::string> export_tray_menu(
    GDBusConnection* bus, const char* path, std::vector<TrayMenuItem> items,
    std::function<void(int)> clicked) {
  if (!bus) return kelvro_base::fail(std::string("세션 버스에 연결되지 않음"));
  std::set<int> seen;
  for (const auto& i : items) {
    // Ids are checked before anything reaches the bus. The ids 1 and 2 pass; 0 would clash with
    // the root, negative ids are refused, and a repeated id would make item() find only the first
    // of the two.
    if (i.id <= 0 || !seen.insert(i.id).second) {
      return kelvro_base::fail(std::string("트레이 메뉴 항목 번호 오류"));
    }
  }
  auto menu = std::make_unique<DbusTrayMenu>(bus, std::move(items), std::move(clicked));
  // A failed start destroys the menu on return, and its destructor copes with an object that was
  // never registered.
  if (auto started = menu->start(path); !started) return kelvro_base::fail(started.error());
  return std::unique_ptr<TrayMenu>(std::move(menu));
}

}  // namespace kelvro_desktop
