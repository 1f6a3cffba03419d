/*
 * Publishes a tray icon on the session bus through the StatusNotifierItem protocol, with its menu
 * exported by a dbusmenu server. create exports the item object, whose property reads are answered
 * from the config and a preloaded icon pixmap, builds the menu, owns a per-process bus name and
 * watches for a watcher. The item registers with the watcher only once the name is owned and a
 * watcher is present; this repeats each time a watcher appears. Icon clicks reach config_.on_icon
 * and menu picks reach config_.on_menu, both through GLib callbacks that carry the tray pointer.
 * The destructor withdraws all of it.
 */
#include "shell/gtk/sni_tray.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "base/logging.hpp"

namespace nw::shell::gtk {

namespace {

constexpr const char* kItemInterface = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The icon as the protocol wants it: ARGB32 in network byte order.
GVariant* load_icon_pixmap(const std::filesystem::path& icon) {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  GdkPixbuf* loaded = icon.empty() ? nullptr : gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  if (loaded != nullptr) {
    // Adding an alpha channel guarantees four bytes per pixel, which the x * 4 offset below relies
    // on. A pixel RGBA (10,20,30,255) becomes the bytes 255,10,20,30.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(rgba);
    const int height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::vector<guchar> argb;
    argb.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    // The array copies the bytes, so argb may go out of scope once the variant is built.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&images, "(ii@ay)", width, height, bytes);
    g_object_unref(rgba);
    g_object_unref(loaded);
  }
  // A missing or unreadable icon leaves the array empty rather than failing. The sunk reference
  // belongs to the tray and is released in its destructor.
  return g_variant_ref_sink(g_variant_builder_end(&images));
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<SniTray*>(data)->on_method(method);
  // Every method gets an empty reply, including ContextMenu and Scroll, which on_method ignores.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                          gpointer data) {
  return static_cast<const SniTray*>(data)->property(name);
}

void on_item_activated(DbusmenuMenuitem* item, guint /*timestamp*/, gpointer data) {
  // Item ids are 1-based positions in config_.menu, as assigned in create.
  static_cast<const SniTray*>(data)->on_menu_item(dbusmenu_menuitem_get_id(item));
}

void register_with_watcher(GDBusConnection* bus, const char* name) {
  // The call is asynchronous and uses NO_AUTO_START, so it never launches a watcher. A failure is
  // only logged, because a later watcher appearance registers again.
  g_dbus_connection_call(bus, SniTray::kWatcherName, "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", g_variant_new("(s)", name),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply != nullptr) g_variant_unref(reply);
                           if (error != nullptr) {
                             log::app().debug("no tray host registered the icon: {}", error->message);
                             g_error_free(error);
                           }
                         },
                         nullptr);
}

// The folders whose icons/ the desktop searches: the user's data folder first.
std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> dirs{g_get_user_data_dir()};
  for (const char* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) dirs.emplace_back(*dir);
  return dirs;
}

}  // namespace

bool hicolor_has_app_icon(const std::vector<std::filesystem::path>& data_dirs, std::string_view name) {
  namespace fs = std::filesystem;
  // An empty name, as when there is no application id, never matches, so IconName stays empty.
  if (name.empty()) return false;
  for (const auto& data_dir : data_dirs) {
    std::error_code error;
    // Each subfolder of hicolor is treated as a size folder, so a file such as
    // data_dir/icons/hicolor/48x48/apps/<name>.png is found. An iteration error ends the search of
    // that data folder only.
    for (fs::directory_iterator size(data_dir / "icons" / "hicolor", error), end; !error && size != end;
         size.increment(error)) {
      for (const char* extension : {".png", ".svg", ".xpm"}) {
        std::error_code missing;
        if (fs::is_regular_file(size->path() / "apps" / (std::string(name) + extension), missing)) return true;
      }
    }
  }
  return false;
}

Result<std::unique_ptr<SniTray>> SniTray::create(TrayConfig config) {
  GApplication* application = g_application_get_default();
  const char* id = application != nullptr ? g_application_get_application_id(application) : nullptr;
  // The application id doubles as the theme icon name; without a default application it is empty,
  // and no theme icon is offered.
  return create(std::move(config), id != nullptr ? id : "", xdg_data_dirs());
}

Result<std::unique_ptr<SniTray>> SniTray::create(TrayConfig config, std::string theme_icon,
                                                 const std::vector<std::filesystem::path>& data_dirs) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = fmt::format("no session bus for the tray: {}", error->message);
    g_error_free(error);
    return Err{text};
  }
  auto tray = std::unique_ptr<SniTray>(new SniTray(std::move(config)));
  tray->bus_ = bus;
  tray->icon_pixmap_ = load_icon_pixmap(tray->config_.icon);
  // The theme name is advertised only when a matching icon file is installed. Otherwise only the
  // pixmap is offered.
  if (hicolor_has_app_icon(data_dirs, theme_icon)) tray->icon_name_ = std::move(theme_icon);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemInterface, nullptr);
  // The raw tray pointer is the user data of these callbacks, so the tray must stay alive until
  // the destructor unregisters the object.
  static const GDBusInterfaceVTable kVTable{on_method_call, on_get_property, nullptr, {}};
  tray->object_id_ = g_dbus_connection_register_object(bus, kTrayObjectPath, node->interfaces[0], &kVTable,
                                                       tray.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  // Returning the error drops the tray; its destructor releases the bus and the pixmap and skips
  // the parts that are not yet set up.
  if (tray->object_id_ == 0) {
    std::string text = fmt::format("tray icon not exported: {}", error->message);
    g_error_free(error);
    return Err{text};
  }

  DbusmenuServer* server = dbusmenu_server_new(kTrayMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  // The root has id 0 and the entries get 1..n in config order; on_menu_item depends on this
  // numbering.
  int id = 0;
  for (const auto& entry : tray->config_.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(++id);
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), tray.get());
    dbusmenu_menuitem_child_append(root, item);
    // The local reference is dropped once the item is attached to the root.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  tray->menu_server_ = G_OBJECT(server);

  // The name includes the process id, so it is unique per process; one tray per process is assumed
  // by the fixed suffix.
  tray->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  tray->name_id_ = g_bus_own_name_on_connection(
      bus, tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer self) { static_cast<SniTray*>(self)->on_name_acquired(); }, nullptr,
      tray.get(), nullptr);
  // A panel may start after us (a login session that starts us in the background) or
  // restart; register with every watcher that appears.
  tray->watch_id_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<SniTray*>(self)->on_watcher(true); },
      [](GDBusConnection*, const char*, gpointer self) { static_cast<SniTray*>(self)->on_watcher(false); },
      tray.get(), nullptr);
  return tray;
}

// Watches and name ownership are dropped first so that no bus callback reaches the tray during
// teardown. The bus reference goes last, after the object using it is unregistered.
SniTray::~SniTray() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (name_id_ != 0) g_bus_unown_name(name_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (icon_pixmap_ != nullptr) g_variant_unref(icon_pixmap_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void SniTray::on_name_acquired() {
  name_owned_ = true;
  register_if_ready();
}

void SniTray::on_watcher(bool present) {
  watcher_present_ = present;
  if (!present) log::app().debug("no tray host on the session bus");
  register_if_ready();
}

void SniTray::register_if_ready() {
  // Both conditions are required, and either callback may arrive last. Whichever arrives last
  // performs the registration.
  if (name_owned_ && watcher_present_) register_with_watcher(bus_, bus_name_.c_str());
}

void SniTray::on_method(const std::string& method) {
  if (!config_.on_icon) return;
  TrayIconEvent event;
  if (method == "Activate") {
    event.button = MouseButton::Left;
  } else if (method == "SecondaryActivate") {
    // SecondaryActivate is reported as a middle click.
    event.button = MouseButton::Middle;
  } else {
    return;  // ContextMenu: the host opens the exported menu itself; Scroll: unused
  }
  config_.on_icon(event);
}

GVariant* SniTray::property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(config_.id.c_str());
  // Title and the tooltip's title both use config_.tooltip. The tooltip carries no icon and an
  // empty description.
  if (name == "Title") return g_variant_new_string(config_.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(icon_name_.c_str());
  // The extra reference keeps the tray's own copy alive after the bus releases the returned value.
  if (name == "IconPixmap") return g_variant_ref(icon_pixmap_);
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         config_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  return nullptr;
}

void SniTray::on_menu_item(int item_id) const {
  // Ids outside 1..n, including the root's 0, are ignored. With three entries, id 2 reports
  // menu[1].id.
  if (!config_.on_menu || item_id < 1 || item_id > static_cast<int>(config_.menu.size())) return;
  config_.on_menu(config_.menu[item_id - 1].id);
}

}  // namespace nw::shell::gtk
