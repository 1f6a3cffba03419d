#pragma once
// A tray icon over the StatusNotifierItem D-Bus protocol, with its menu served by
// libdbusmenu. Activate (the left click) reaches the icon handler as a left-button
// release; the menu opens from the host on the secondary click.

#include <memory>
#include <string>

#include <gio/gio.h>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nw::shell::gtk {

inline constexpr const char* kTrayObjectPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

class SniTray {
 public:
  // Must run on the main thread.
  static Result<std::unique_ptr<SniTray>> create(TrayConfig config);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // The tray host's registry of items.
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

  // Internal: D-Bus method and property callbacks.
  void on_method(const std::string& method);
  // Internal: our bus name and the watcher coming and going.
  void on_name_acquired();
  void on_watcher(bool present);
  GVariant* property(const std::string& name) const;
  void on_menu_item(int item_id) const;

 private:
  explicit SniTray(TrayConfig config) : config_(std::move(config)) {}
  // Registers once both our name and a watcher are on the bus.
  void register_if_ready();

  TrayConfig config_;
  std::string bus_name_;
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  unsigned watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  GObject* menu_server_ = nullptr;  // DbusmenuServer
  GVariant* icon_pixmap_ = nullptr;
};

}  // namespace nw::shell::gtk
