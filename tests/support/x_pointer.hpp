#pragma once
// Real pointer input for end-to-end tests: a left click at a point of a top-level
// window, sent through the X server's XTEST extension, as a mouse would.

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x_window.hpp"

namespace nw::test {

// `x` and `y` are relative to the window's top-left corner. False when the display, the
// extension or the window is missing.
inline bool click_in_window(const std::string& title, int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  bool clicked = false;
  const Window root = DefaultRootWindow(display);
  const Window window = detail::find_titled(display, root, title);
  int left = 0;
  int top = 0;
  Window child = 0;
  if (window != 0 && XTestQueryExtension(display, &event_base, &error_base, &major, &minor) &&
      XTranslateCoordinates(display, window, root, 0, 0, &left, &top, &child)) {
    XTestFakeMotionEvent(display, -1, left + x, top + y, CurrentTime);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    clicked = true;
  }
  XCloseDisplay(display);
  return clicked;
}

}  // namespace nw::test
