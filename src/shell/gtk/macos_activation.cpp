// Plain C calls into the Objective-C runtime, so that this stays a C++ source.
#ifdef __APPLE__

#include "shell/gtk/macos_activation.hpp"

#include <objc/message.h>
#include <objc/runtime.h>

namespace nw::shell::gtk {

namespace {

// NSApplicationActivationPolicyAccessory (an NSInteger: long on every 64-bit macOS).
constexpr long kAccessoryPolicy = 1;

}  // namespace

void set_macos_accessory_policy() {
  Class application_class = objc_getClass("NSApplication");
  if (application_class == nullptr) return;  // AppKit not loaded: no Dock icon to hide
  using SendId = id (*)(id, SEL);
  id application = reinterpret_cast<SendId>(objc_msgSend)(reinterpret_cast<id>(application_class),
                                                           sel_registerName("sharedApplication"));
  if (application == nullptr) return;
  // [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory]; answers a BOOL
  // that says whether the policy took, which changes nothing for us.
  using SendPolicy = signed char (*)(id, SEL, long);
  (void)reinterpret_cast<SendPolicy>(objc_msgSend)(application, sel_registerName("setActivationPolicy:"),
                                                   kAccessoryPolicy);
}

}  // namespace nw::shell::gtk

#endif  // __APPLE__
