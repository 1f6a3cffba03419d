// AppKit's terminate request, answered by ending the process the way a quit signal
// does. Built on macOS only; plain C calls into the Objective-C runtime.
#ifdef __APPLE__

#include <atomic>
#include <cstdint>

#include <objc/message.h>
#include <objc/runtime.h>

#include "platform/macos/quit_reason.hpp"

namespace nw::platform {

namespace {

template <class Result = id, class... Args>
Result send(id receiver, const char* selector, Args... args) {
  using Method = Result (*)(id, SEL, Args...);
  return reinterpret_cast<Method>(objc_msgSend)(receiver, sel_registerName(selector), args...);
}

id shared(const char* class_name, const char* selector) {
  Class found = objc_getClass(class_name);
  return found == nullptr ? nullptr : send(reinterpret_cast<id>(found), selector);
}

// The quit reason of the Apple event being handled; 0 when any piece is missing.
std::uint32_t current_quit_reason() {
  id manager = shared("NSAppleEventManager", "sharedAppleEventManager");
  if (manager == nullptr) return 0;
  id event = send(manager, "currentAppleEvent");
  if (event == nullptr) return 0;
  id descriptor = send<id, std::uint32_t>(event, "attributeDescriptorForKeyword:", kQuitReasonKeyword);
  if (descriptor == nullptr) return 0;
  return send<std::uint32_t>(descriptor, "typeCodeValue");
}

// Never answers AppKit: the process ends inside.
unsigned long application_should_terminate(id /*self*/, SEL /*command*/, id /*sender*/) {
  quit_for_reason(current_quit_reason());
}

}  // namespace

bool install_terminate_hook() {
  id application = shared("NSApplication", "sharedApplication");
  if (application == nullptr) return false;
  id delegate = send(application, "delegate");
  if (delegate == nullptr) return false;
  Class delegate_class = reinterpret_cast<Class>(send(delegate, "class"));
  if (delegate_class == nullptr) return false;
  class_replaceMethod(delegate_class, sel_registerName("applicationShouldTerminate:"),
                      reinterpret_cast<IMP>(application_should_terminate), "Q@:@");
  return true;
}

}  // namespace nw::platform

#endif  // __APPLE__
