// The tray item registers with a tray host's watcher that appears on the session bus
// after the item, and again when the watcher comes back.
#include "shell/gtk/sni_tray.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace nw::shell::gtk {
namespace {

using namespace std::chrono_literals;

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
          g_variant_get(parameters, "(&s)", &service);
          static_cast<FakeWatcher*>(self)->registered_.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &kVTable,
                                                   this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    name_id_ = g_bus_own_name_on_connection(bus_, SniTray::kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                            nullptr, nullptr, nullptr);
  }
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
  pump_until([] { return false; }, span);
}

TEST(SniTrayWatcher, RegistersWithAWatcherThatAppearsLaterAndWithEachNewOne) {
  TrayConfig config;
  config.id = "test-tray";
  config.tooltip = "test";
  auto tray = SniTray::create(std::move(config));
  ASSERT_TRUE(tray.ok()) << tray.error();
  pump_for(300ms);  // our name is owned by now, and no watcher is on the bus

  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  {
    FakeWatcher watcher;
    // Other applications on the test session's bus may register too; ours must.
    EXPECT_TRUE(pump_until([&] { return registered(watcher, item); }));
  }
  // A panel that restarts brings a new watcher, which must learn of the item too.
  pump_for(200ms);
  FakeWatcher restarted;
  EXPECT_TRUE(pump_until([&] { return registered(restarted, item); }));
}

}  // namespace
}  // namespace nw::shell::gtk
