// The tray item registers with a tray host's watcher that appears on the session bus
// after the item, and again when the watcher comes back; it names its icon for the
// host when the hicolor theme holds it, and always sends the pixmap.
#include "shell/gtk/sni_tray.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace nw::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Introspection data for the single watcher method the fake serves.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)XML";

// A minimal tray host: owns the watcher name on a connection of its own and records
// every item that registers.
class FakeWatcher {
 public:
  // Opens a private connection instead of the process's shared session connection, so the watcher
  // is a separate bus peer from the tray item in the same process, as a real host would be. On
  // failure it records a test failure and leaves the ids zero, and the destructor checks for that.
  FakeWatcher() {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      ADD_FAILURE() << "no session bus: " << error->message;
      g_error_free(error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable kVTable{
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const char* service = nullptr;
          // "&s" borrows the string from `parameters`, so it is copied into a std::string before
          // the handler returns.
          g_variant_get(parameters, "(&s)", &service);
          static_cast<FakeWatcher*>(self)->registered_.emplace_back(service);
          // A null value answers the call with an empty reply, matching the method's lack of out
          // arguments.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &kVTable,
                                                   this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Owning the watcher name is what puts the watcher on the bus; the tray item is expected to
    // register once it sees the name appear.
    name_id_ = g_bus_own_name_on_connection(bus_, SniTray::kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                            nullptr, nullptr, nullptr);
  }
  // Giving up the name first lets the item see this watcher disappear before a later watcher takes
  // the name again.
  ~FakeWatcher() {
    if (name_id_ != 0) g_bus_unown_name(name_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  const std::vector<std::string>& registered() const { return registered_; }

 private:
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  std::vector<std::string> registered_;
};

// Runs the default main context until `condition` holds or the limit passes.
template <class Condition>
bool pump_until(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return condition();
}

bool registered(const FakeWatcher& watcher, const std::string& item) {
  const auto& items = watcher.registered();
  return std::find(items.begin(), items.end(), item) != items.end();
}

void pump_for(std::chrono::milliseconds span) {
  // The condition is never true, so the main context runs for the whole span.
  pump_until([] { return false; }, span);
}

TEST(SniTrayWatcher, RegistersWithAWatcherThatAppearsLaterAndWithEachNewOne) {
  TrayConfig config;
  config.id = "test-tray";
  config.tooltip = "test";
  auto tray = SniTray::create(std::move(config));
  ASSERT_TRUE(tray.ok()) << tray.error();
  pump_for(300ms);  // our name is owned by now, and no watcher is on the bus

  // The expected item name is built from this process's pid and the counter 1 for its first item.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  {
    FakeWatcher watcher;
    // Other applications on the test session's bus may register too; ours must.
    EXPECT_TRUE(pump_until([&] { return registered(watcher, item); }));
  }
  // A panel that restarts brings a new watcher, which must learn of the item too.
  pump_for(200ms);
  // Created only after the first watcher has released the name, as when a panel restarts.
  FakeWatcher restarted;
  EXPECT_TRUE(pump_until([&] { return registered(restarted, item); }));
}

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "nimbusward-tray-XXXXXX").string();
    // mkdtemp fills in the X's in place. On failure the path stays empty, and each test asserts
    // against that.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code error;
    // Uses the error_code overload so that cleanup in the destructor never throws.
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A square PNG of one colour (0xRRGGBBAA).
void write_png(const fs::path& path, int size, guint32 rgba) {
  fs::create_directories(path.parent_path());
  // Eight bits per channel with alpha, so gdk_pixbuf_fill takes the colour as 0xRRGGBBAA.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(image, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr)) << path;
  g_object_unref(image);
}

constexpr const char* kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8"/></svg>)";

// Reads a property of the item the way a tray host does: over a connection of its own,
// from the bus address of the connection the item is exported on.
GVariant* read_item_property(const char* property) {
  // The tray item is exported on this shared session connection, and its unique name is the
  // address the host calls.
  GDBusConnection* item_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (item_bus == nullptr || host == nullptr) {
    ADD_FAILURE() << "no session bus";
    return nullptr;
  }
  // Call lives on this stack frame. The 5 s call timeout is shorter than pump_until's 10 s limit,
  // so the callback normally runs before this function returns.
  struct Call {
    bool done = false;
    GVariant* value = nullptr;
  } call;
  g_dbus_connection_call(
      host, g_dbus_connection_get_unique_name(item_bus), kTrayObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GError* error = nullptr;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
          // "(v)" unwraps the property into a reference owned by the caller, which the readers
          // below release.
          g_variant_get(reply, "(v)", &call->value);
          g_variant_unref(reply);
        } else {
          ADD_FAILURE() << error->message;
          g_error_free(error);
        }
        call->done = true;
      },
      &call);
  EXPECT_TRUE(pump_until([&] { return call.done; }));
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
  g_object_unref(item_bus);
  return call.value;
}

std::string read_icon_name() {
  GVariant* value = read_item_property("IconName");
  // "<unread>" cannot match any expected name, so a failed read fails the comparison.
  if (value == nullptr) return "<unread>";
  std::string name = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return name;
}

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<guchar> argb;
};

std::vector<Pixmap> read_icon_pixmaps() {
  std::vector<Pixmap> pixmaps;
  GVariant* value = read_item_property("IconPixmap");
  if (value == nullptr) return pixmaps;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  int width = 0;
  int height = 0;
  GVariant* bytes = nullptr;
  // Each entry is (width, height, bytes). "@ay" keeps the bytes as a variant, so they can be read
  // as a fixed array with one-byte elements.
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    const auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &size, 1));
    pixmaps.push_back({width, height, std::vector<guchar>(data, data + size)});
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  return pixmaps;
}

constexpr const char* kThemeName = "org.example.NimbusTrayTest";

TEST(SniTrayIcon, NamesTheThemeIconWhenAHicolorThemeHoldsItAndKeepsThePixmap) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  write_png(scratch.path() / "tray.png", 16, 0x0f9488ff);
  // The first folder has no theme; the second has the icon as a scalable application icon.
  write_file(scratch.path() / "second" / "icons" / "hicolor" / "scalable" / "apps" / (std::string(kThemeName) + ".svg"),
             kSvg);

  TrayConfig config;
  config.id = "test-tray";
  config.icon = scratch.path() / "tray.png";
  // Only "second" holds the icon, and "first" does not exist, so the look-up has to go on past the
  // first folder.
  auto tray = SniTray::create(std::move(config), kThemeName, {scratch.path() / "first", scratch.path() / "second"});
  ASSERT_TRUE(tray.ok()) << tray.error();

  EXPECT_EQ(read_icon_name(), kThemeName);
  auto pixmaps = read_icon_pixmaps();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 16);
  EXPECT_EQ(pixmaps[0].height, 16);
}

TEST(SniTrayIcon, SendsOnlyThePixmapWhenNoHicolorThemeHoldsTheIcon) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  write_png(scratch.path() / "tray.png", 16, 0x0f9488ff);
  // Near misses: another name, another context, another theme.
  const fs::path share = scratch.path() / "share";
  // Each near miss differs in exactly one part: the file name, the context folder ("actions"), or
  // the theme folder.
  write_png(share / "icons" / "hicolor" / "32x32" / "apps" / "org.example.Other.png", 32, 0x000000ff);
  write_png(share / "icons" / "hicolor" / "32x32" / "actions" / (std::string(kThemeName) + ".png"), 32, 0x000000ff);
  write_png(share / "icons" / "Adwaita" / "32x32" / "apps" / (std::string(kThemeName) + ".png"), 32, 0x000000ff);

  TrayConfig config;
  config.id = "test-tray";
  config.icon = scratch.path() / "tray.png";
  auto tray = SniTray::create(std::move(config), kThemeName, {share});
  ASSERT_TRUE(tray.ok()) << tray.error();

  // An empty IconName tells the host to use the pixmap.
  EXPECT_EQ(read_icon_name(), "");
  auto pixmaps = read_icon_pixmaps();
  ASSERT_EQ(pixmaps.size(), 1u);
  // 16 by 16 pixels at 4 bytes each gives 1024 bytes.
  ASSERT_EQ(pixmaps[0].argb.size(), 16u * 16u * 4u);
  // ARGB in network byte order.
  EXPECT_EQ(std::vector<guchar>(pixmaps[0].argb.begin(), pixmaps[0].argb.begin() + 4),
            (std::vector<guchar>{0xff, 0x0f, 0x94, 0x88}));
}

TEST(SniTrayIcon, ThemeLookUpTakesAnySizeFolderAndEachDataFolderInTurn) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path user = scratch.path() / "user";
  const fs::path system = scratch.path() / "system";
  // The two icons sit in different data folders and different size folders, so only a search of
  // every folder and every size finds both.
  write_png(system / "icons" / "hicolor" / "256x256" / "apps" / "org.example.Big.png", 256, 0x000000ff);
  write_png(user / "icons" / "hicolor" / "32x32" / "apps" / "org.example.Small.png", 32, 0x000000ff);

  EXPECT_TRUE(hicolor_has_app_icon({user, system}, "org.example.Big"));
  EXPECT_TRUE(hicolor_has_app_icon({user, system}, "org.example.Small"));
  EXPECT_FALSE(hicolor_has_app_icon({user}, "org.example.Big"));
  // A name that is only a prefix of an icon file does not count, and an empty name finds nothing.
  EXPECT_FALSE(hicolor_has_app_icon({user, system}, "org.example"));
  EXPECT_FALSE(hicolor_has_app_icon({user, system}, ""));
}

}  // namespace
}  // namespace nw::shell::gtk
