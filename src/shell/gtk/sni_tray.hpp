#pragma once
// A tray icon over the StatusNotifierItem D-Bus protocol, with its menu served by
// libdbusmenu. Activate (the left click) reaches the icon handler as a left-button
// release; the menu opens from the host on the secondary click.

#include <memory>
#include <string>

#include <gio/gio.h>

#include "lib/result.hpp"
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

  // Internal: D-Bus method and property callbacks.
  void on_method(const std::string& method);
  GVariant* property(const std::string& name) const;
  void on_menu_item(int item_id) const;

 private:
  explicit SniTray(TrayConfig config) : config_(std::move(config)) {}

  TrayConfig config_;
  std::string bus_name_;
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  GObject* menu_server_ = nullptr;  // DbusmenuServer
  GVariant* icon_pixmap_ = nullptr;
};

}  // namespace nw::shell::gtk
