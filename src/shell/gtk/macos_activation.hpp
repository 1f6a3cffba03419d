#pragma once
// The macOS activation policy of the application, through the Objective-C runtime (GTK
// has no call for it). Built on macOS only.

#ifdef __APPLE__

namespace nw::shell::gtk {

// Accessory: no Dock icon and no application menu; the application is reached through
// its tray icon and its window. Main thread only, after GTK has created the
// application object.
void set_macos_accessory_policy();

}  // namespace nw::shell::gtk

#endif  // __APPLE__
