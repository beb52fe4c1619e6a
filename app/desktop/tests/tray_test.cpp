// The tray item as a panel sees it: desktop_test_host with a stand-in
// StatusNotifierWatcher (fake_watcher.py, python3-dbus), read and clicked
// over the session bus the way a panel does. Needs a display and a session
// bus (scripts/desktop-tests.sh); skips without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/tests/host_driver.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::Host;
using desktop_test::HostConfig;
using namespace std::chrono_literals;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

std::optional<kelvro_testing::Process> start_watcher() {
  const char* src = std::getenv("KELVRO_SOURCE_DIR");
  kelvro_testing::ProcessSpec spec;
  // -u turns off Python's output buffering; without it, lines written to a pipe could sit in the
  // buffer while wait_for_output runs out of time.
  spec.argv = {"/usr/bin/python3", "-u",
               (fs::path(src ? src : ".") / "app/desktop/tests/fake_watcher.py").string()};
  auto p = kelvro_testing::Process::start(spec);
  if (!p) return std::nullopt;
  if (!p->wait_for_output("WATCHER READY", 15s)) return std::nullopt;
  return std::move(*p);
}

// The id is what click sends back to the host; the label is empty when the entry has no label
// property.
struct MenuEntry {
  int id;
  std::string label;
};

// Helpers that play the panel's part: they read the item's properties and menu and send clicks
// over the host's bus connection. SetUp checks only for Python, so each test begins with
// KELVRO_NEED_DESKTOP, before it starts a process.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  }

  // A host started hidden as at login, with the tray and hide-on-close.
  static HostConfig hidden_with_tray() {
    HostConfig config;
    config.tray = true;
    config.hide_on_close = true;
    config.hidden_allowed = true;
    config.args = {"--hidden"};
    return config;
  }

  // Every property of the item.
  std::map<std::string, GVariant*> properties(Host& host) {
    // The caller owns the values and must unref each one. A failed call is recorded as a test
    // failure and gives an empty map; ADD_FAILURE is used because the ASSERT macros cannot return
    // from a function with a result.
    std::map<std::string, GVariant*> out;
    auto r =
        host.bus().call(host.app_id(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                        "GetAll", g_variant_new("(s)", kItemInterface));
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    GVariant* dict = g_variant_get_child_value(*r, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) out[key] = value;
    // Safe to drop now: the keys pointed into dict but were copied into the map, and "v" gave each
    // value a reference of its own.
    g_variant_unref(dict);
    g_variant_unref(*r);
    return out;
  }

  // The menu's top-level entries, in order, as GetLayout reports them.
  std::vector<MenuEntry> menu(Host& host, const std::string& path) {
    std::vector<MenuEntry> out;
    const gchar* no_props[] = {nullptr};
    // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for every
    // property. The reply holds the menu's revision first and the layout second, hence child 1
    // below.
    auto r = host.bus().call(host.app_id(), path.c_str(), kMenuInterface, "GetLayout",
                             g_variant_new("(ii^as)", 0, -1, no_props));
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    GVariant* layout = g_variant_get_child_value(*r, 1);  // (ia{sv}av)
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // The children are an array of variants, so each one has to be unboxed before its (ia{sv}av)
      // tuple can be read.
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      std::string text;
      // "&s" lends a pointer into props, so the text is copied before props is released.
      if (g_variant_lookup(props, "label", "&s", &label)) text = label;
      out.push_back({id, text});
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(*r);
    return out;
  }

  // True means the host answered the call, not that the click has taken effect; callers wait for
  // the window or the exit afterwards.
  bool click(Host& host, const std::string& path, int id) {
    auto r = host.bus().call(host.app_id(), path.c_str(), kMenuInterface, "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(*r);
    return r.has_value();
  }

  bool item_call(Host& host, const char* method) {
    // Activate and SecondaryActivate take the click's screen position; the tests pass 0, 0.
    auto r = host.bus().call(host.app_id(), "/StatusNotifierItem", kItemInterface, method,
                             g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(*r);
    return r.has_value();
  }
};

// Accepts null, which props[name] yields for a property the item lacks, so a missing one shows up
// as a failed comparison instead of a crash.
std::string string_of(GVariant* v) {
  return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr)
                                                             : "<not a string>";
}

TEST_F(TrayTest, ThePanelSeesTheItemItsMenuAndItsClicks) {
  KELVRO_NEED_DESKTOP();
  // The watcher goes first: a host that finds none reports that its tray failed, as
  // WithoutAWatcherTheTrayFailsAndTheAppRunsOn shows.
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher.has_value()) << "the stand-in watcher did not start";
  Host host(hidden_with_tray());
  ASSERT_TRUE(host.wait_ready());
  ASSERT_TRUE(watcher->wait_for_output("REGISTERED :", 15s));
  // A panel reads the menu as soon as it hears of the item: it is there.
  EXPECT_TRUE(watcher->wait_for_output("MENU Kelvro 열기|종료", 15s)) << watcher->output_so_far();
  // visible() is an optional, so a failed call, which gives none, does not pass for hidden.
  EXPECT_EQ(host.visible(), false);

  auto props = properties(host);
  EXPECT_EQ(string_of(props["Category"]), "ApplicationStatus");
  EXPECT_EQ(string_of(props["Id"]), host.app_id());
  EXPECT_EQ(string_of(props["Title"]), "Kelvro");
  EXPECT_EQ(string_of(props["Status"]), "Active");
  ASSERT_TRUE(props["ItemIsMenu"]);
  // False tells a panel that a left click should call Activate and not just open the menu.
  EXPECT_FALSE(g_variant_get_boolean(props["ItemIsMenu"]));
  ASSERT_TRUE(props["ToolTip"]);
  const gchar* tip_title = nullptr;
  // The tooltip is a tuple of icon name, icon images, title and text, so index 2 is the title. The
  // pointer is borrowed from props and is good only until the values are released.
  g_variant_get_child(props["ToolTip"], 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Kelvro");
  ASSERT_TRUE(props["Menu"] && g_variant_is_of_type(props["Menu"], G_VARIANT_TYPE_OBJECT_PATH));
  // Copied into a string because the menu is read after props has been released.
  const std::string menu_path = g_variant_get_string(props["Menu"], nullptr);

  // The icon: square ARGB32 images whose byte count matches their size,
  // not all transparent.
  ASSERT_TRUE(props["IconPixmap"]);
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(props["IconPixmap"]); ++i) {
    GVariant* img = g_variant_get_child_value(props["IconPixmap"], i);
    gint32 w = 0, h = 0;
    g_variant_get_child(img, 0, "i", &w);
    g_variant_get_child(img, 1, "i", &h);
    GVariant* bytes = g_variant_get_child_value(img, 2);
    gsize n = 0;
    const auto* px = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(w, h);
    EXPECT_EQ(n, static_cast<gsize>(w) * static_cast<gsize>(h) * 4);
    bool opaque = false;
    // The pixels are ARGB in network byte order, so the first byte of every four is alpha. One
    // fully opaque pixel is enough. A 22 by 22 image has 22 * 22 * 4 = 1936 bytes.
    for (gsize k = 0; k < n; k += 4) opaque = opaque || px[k] == 0xff;
    EXPECT_TRUE(opaque) << w;
    sizes.push_back(w);
    g_variant_unref(bytes);
    g_variant_unref(img);
  }
  // Sizes 22 and 32 must be among the images; others may be there as well.
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 22), sizes.end());
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 32), sizes.end());
  for (auto& [name, v] : props) g_variant_unref(v);

  const auto entries = menu(host, menu_path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Kelvro 열기");
  EXPECT_EQ(entries[1].label, "종료");

  // "Kelvro 열기" shows the hidden window.
  ASSERT_TRUE(click(host, menu_path, entries[0].id));
  EXPECT_TRUE(host.wait_visible(true));
  ASSERT_TRUE(host.control("Close"));
  ASSERT_TRUE(host.wait_visible(false));

  // A left click (Activate) shows it too; a middle click does nothing.
  ASSERT_TRUE(item_call(host, "SecondaryActivate"));
  // That nothing happens cannot be waited for, so the window gets a moment in which it could
  // wrongly appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.visible(), false);
  ASSERT_TRUE(item_call(host, "Activate"));
  EXPECT_TRUE(host.wait_visible(true));
  ASSERT_TRUE(host.control("Close"));
  ASSERT_TRUE(host.wait_visible(false));

  // "종료" quits with 0 even though closing would only hide.
  ASSERT_TRUE(click(host, menu_path, entries[1].id));
  // wait_exit kills a host that does not finish in time, and a killed host would not give exit
  // code 0.
  const auto r = host.wait_exit();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("EXIT 0"), std::string::npos) << r.out;
}

// What panels other than ours ask of the menu: one item's own layout,
// property groups, grouped events; unknown ids are errors, and only a click
// activates an item.
TEST_F(TrayTest, TheMenuAnswersTheOtherCallsPanelsMake) {
  KELVRO_NEED_DESKTOP();
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher.has_value()) << "the stand-in watcher did not start";
  Host host(hidden_with_tray());
  ASSERT_TRUE(host.wait_ready());
  ASSERT_TRUE(watcher->wait_for_output("MENU ", 15s));
  // This test fixes the path and the ids, 1 for "Kelvro 열기" and 2 for "종료", where the first test
  // reads them from the host. Renumbering the menu breaks it here.
  const char* path = "/MenuBar";
  // g_variant_new returns a floating reference that the call takes over, so args are not released
  // here; a successful reply belongs to the test.
  auto call = [&](const char* method, GVariant* args) {
    return host.bus().call(host.app_id(), path, kMenuInterface, method, args);
  };

  // One item's layout: itself, no children, only the named property.
  const gchar* only_label[] = {"label", nullptr};
  auto one = call("GetLayout", g_variant_new("(ii^as)", 2, -1, only_label));
  ASSERT_TRUE(one) << one.error();
  GVariant* layout = g_variant_get_child_value(*one, 1);
  gint32 id = 0;
  g_variant_get_child(layout, 0, "i", &id);
  GVariant* props = g_variant_get_child_value(layout, 1);
  GVariant* kids = g_variant_get_child_value(layout, 2);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(g_variant_n_children(props), 1u);
  const gchar* label = nullptr;
  EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
  EXPECT_STREQ(label, "종료");
  EXPECT_EQ(g_variant_n_children(kids), 0u);
  for (GVariant* v : {kids, props, layout, *one}) g_variant_unref(v);

  // Depth 0: the root without its children.
  const gchar* none[] = {nullptr};
  auto shallow = call("GetLayout", g_variant_new("(ii^as)", 0, 0, none));
  ASSERT_TRUE(shallow) << shallow.error();
  GVariant* root = g_variant_get_child_value(*shallow, 1);
  GVariant* root_kids = g_variant_get_child_value(root, 2);
  EXPECT_EQ(g_variant_n_children(root_kids), 0u);
  for (GVariant* v : {root_kids, root, *shallow}) g_variant_unref(v);

  // Property groups skip unknown ids.
  const gint32 ids[] = {1, 99};
  // "@ai" takes a ready-made array, and the null passed when reading the entry below skips its
  // properties, as only the id matters.
  auto group = call("GetGroupProperties",
                    g_variant_new("(@ai^as)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 2,
                                                            sizeof(gint32)),
                                  only_label));
  ASSERT_TRUE(group) << group.error();
  GVariant* entries = g_variant_get_child_value(*group, 0);
  ASSERT_EQ(g_variant_n_children(entries), 1u);
  g_variant_get_child(entries, 0, "(i@a{sv})", &id, nullptr);
  EXPECT_EQ(id, 1);
  g_variant_unref(entries);
  g_variant_unref(*group);

  auto about = call("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(about) << about.error();
  g_variant_unref(*about);

  // Unknown ids are refused, and change nothing.
  for (gint32 bad : {-1, 3, 99}) {
    EXPECT_FALSE(call("GetLayout", g_variant_new("(ii^as)", bad, -1, none))) << bad;
    EXPECT_FALSE(call("Event", g_variant_new("(isvu)", bad, "clicked", g_variant_new_int32(0), 0u)))
        << bad;
    EXPECT_FALSE(call("AboutToShow", g_variant_new("(i)", bad))) << bad;
  }

  // The panel drawing its menu ("opened", "hovered") activates nothing.
  for (const char* event : {"opened", "hovered", "closed"}) {
    // Sent to item 1, whose click would show the window, so an event mistaken for a click would be
    // seen in the check below.
    auto r = call("Event", g_variant_new("(isvu)", 1, event, g_variant_new_int32(0), 0u));
    ASSERT_TRUE(r) << r.error();
    g_variant_unref(*r);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.visible(), false);

  // A grouped click on "Kelvro 열기" with an unknown id beside it: the unknown
  // one comes back, the known one acts.
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // The unknown id goes first, so the test also shows that it does not stop the events after it.
  g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  // g_variant_new ends the builder and takes its contents; it must not be used again without a new
  // init.
  auto grouped = call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(grouped) << grouped.error();
  GVariant* errors = g_variant_get_child_value(*grouped, 0);
  ASSERT_EQ(g_variant_n_children(errors), 1u);
  g_variant_get_child(errors, 0, "i", &id);
  EXPECT_EQ(id, 42);
  g_variant_unref(errors);
  g_variant_unref(*grouped);
  EXPECT_TRUE(host.wait_visible(true));
}

TEST_F(TrayTest, TitleAndTooltipAreTheHostsText) {
  KELVRO_NEED_DESKTOP();
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher.has_value()) << "the stand-in watcher did not start";
  HostConfig config;
  config.tray = true;
  // Takes the place of "Kelvro", the title and tooltip that the first test sees with no text set.
  config.tray_text = "Kelvro — 모의투자";
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_TRUE(watcher->wait_for_output("REGISTERED :", 15s));
  auto props = properties(host);
  EXPECT_EQ(string_of(props["Title"]), "Kelvro — 모의투자");
  ASSERT_TRUE(props["ToolTip"]);
  const gchar* tip_title = nullptr;
  g_variant_get_child(props["ToolTip"], 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Kelvro — 모의투자");
  // Looking up a missing property with [] adds a null entry to the map, hence the check.
  for (auto& [name, value] : props)
    if (value) g_variant_unref(value);
}

TEST_F(TrayTest, WithoutAWatcherTheTrayFailsAndTheAppRunsOn) {
  KELVRO_NEED_DESKTOP();
  HostConfig config;
  config.tray = true;
  Host host(config);
  ASSERT_TRUE(host.wait_output("트레이 생성 실패: "));
  ASSERT_TRUE(host.wait_ready());
  EXPECT_EQ(host.visible(), true);
  EXPECT_EQ(host.page_status(), "ok");
  // Nothing of the item was left on the bus.
  auto r = host.bus().call(host.app_id(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                           "GetAll", g_variant_new("(s)", kItemInterface), 2000);
  EXPECT_FALSE(r.has_value());
  if (r) g_variant_unref(*r);
}

TEST_F(TrayTest, ARestartedWatcherIsToldAboutTheItemAgain) {
  KELVRO_NEED_DESKTOP();
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher.has_value());
  HostConfig config;
  config.tray = true;
  Host host(config);
  ASSERT_TRUE(host.wait_ready());
  ASSERT_TRUE(watcher->wait_for_output("REGISTERED :", 15s));

  watcher->send_signal(SIGTERM);
  // The old process must be gone, and its bus name with it, before the new watcher claims the same
  // name.
  watcher->wait();
  watcher.reset();
  auto again = start_watcher();
  ASSERT_TRUE(again.has_value());
  // This reads the new process's own output, so the first watcher's line cannot satisfy it. The
  // host was not restarted and has to register again by itself.
  EXPECT_TRUE(again->wait_for_output("REGISTERED :", 15s));
}

}  // namespace
