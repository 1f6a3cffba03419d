#pragma once
// A tray icon over the StatusNotifierItem D-Bus protocol, with its menu served by
// libdbusmenu. Activate (the left click) reaches the icon handler as a left-button
// release; the menu opens from the host on the secondary click.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nw::shell::gtk {

inline constexpr const char* kTrayObjectPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

class SniTray {
 public:
  // Must run on the main thread. An installed copy has its icon in the hicolor theme under
  // the application's id: the item then names it, so the host draws it at its own size;
  // the pixmap stays for hosts without the theme and for the build tree, which has none.
  static Result<std::unique_ptr<SniTray>> create(TrayConfig config);
  // The same with the theme name and the data folders searched for it given.
  static Result<std::unique_ptr<SniTray>> create(TrayConfig config, std::string theme_icon,
                                                 const std::vector<std::filesystem::path>& data_dirs);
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
  std::string icon_name_;  // empty when the theme lacks the icon
};

// Whether the hicolor theme of one of `data_dirs` (folders like /usr/share) holds an
// application icon `name`, at any size.
bool hicolor_has_app_icon(const std::vector<std::filesystem::path>& data_dirs, std::string_view name);

}  // namespace nw::shell::gtk
