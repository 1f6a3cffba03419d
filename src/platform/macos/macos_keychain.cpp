// The Keychain calls of the storage key, on the Security framework. Built on macOS only.
#ifdef __APPLE__

#include "platform/macos/macos_keychain.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <fmt/format.h>

namespace nw::platform {

namespace {

struct CfReleaser {
  void operator()(CFTypeRef ref) const noexcept {
    if (ref != nullptr) CFRelease(ref);
  }
};
template <class Ref>
using CfOwned = std::unique_ptr<std::remove_pointer_t<Ref>, CfReleaser>;

CfOwned<CFStringRef> cf_text(const std::string& text) {
  return CfOwned<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                      reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                      /*isExternalRepresentation=*/false));
}

std::string utf8(CFStringRef text) {
  if (text == nullptr) return {};
  const CFIndex room = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(room), '\0');
  if (!CFStringGetCString(text, out.data(), room, kCFStringEncodingUTF8)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The Keychain's own words for a status, as its dialogs and tools show them.
std::string status_text(OSStatus status) {
  CfOwned<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  auto text = utf8(message.get());
  return text.empty() ? fmt::format("Keychain status {}", static_cast<int>(status)) : text;
}

KeychainStatus classify(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return KeychainStatus::Found;
    case errSecItemNotFound:
      return KeychainStatus::NotFound;
    case errSecInteractionNotAllowed:
      return KeychainStatus::InteractionNotAllowed;
    case errSecAuthFailed:
      return KeychainStatus::AuthFailed;
    default:
      return KeychainStatus::Failed;
  }
}

// A generic password by service and account; null when CoreFoundation is out of memory.
CfOwned<CFMutableDictionaryRef> item_query(const std::string& service, const std::string& account) {
  CfOwned<CFMutableDictionaryRef> query(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto service_text = cf_text(service);
  auto account_text = cf_text(account);
  if (!query || !service_text || !account_text) return nullptr;
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service_text.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, account_text.get());
  return query;
}

constexpr const char* kNoQuery = "the Keychain query could not be built";

// Keychain interaction is one switch for the whole process: one call at a time, so a
// silent call never turns it off under a prompting one. A prompting call holds this
// for as long as the dialog is open; nothing else reads the Keychain meanwhile.
std::mutex g_keychain_calls;

// The switch is the legacy Keychain's, which is where these items live; its API is
// deprecated, without a replacement for that keychain.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
class InteractionScope {
 public:
  explicit InteractionScope(bool allow_interaction) : lock_(g_keychain_calls), silenced_(!allow_interaction) {
    if (silenced_) SecKeychainSetUserInteractionAllowed(false);
  }
  // Back on whatever the call did: the system's dialogs work for everyone else again.
  ~InteractionScope() {
    if (silenced_) SecKeychainSetUserInteractionAllowed(true);
  }
  InteractionScope(const InteractionScope&) = delete;
  InteractionScope& operator=(const InteractionScope&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  bool silenced_;
};

// Shows the unlock dialog of the default keychain when it is locked; answers at once
// when it is not.
OSStatus unlock_default_keychain() {
  InteractionScope scope(/*allow_interaction=*/true);
  return SecKeychainUnlock(nullptr, 0, nullptr, /*usePassword=*/false);
}
#pragma clang diagnostic pop

}  // namespace

KeychainRead MacKeychain::find_generic_password(const std::string& service, const std::string& account,
                                                bool allow_interaction) {
  KeychainRead read;
  auto query = item_query(service, account);
  if (!query) {
    read.error = kNoQuery;
    return read;
  }
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);

  CFTypeRef found = nullptr;
  OSStatus status = errSecSuccess;
  {
    InteractionScope scope(allow_interaction);
    status = SecItemCopyMatching(query.get(), &found);
  }
  CfOwned<CFTypeRef> owned(found);
  read.status = classify(status);
  if (read.status != KeychainStatus::Found) {
    read.error = status_text(status);
    return read;
  }
  if (found == nullptr || CFGetTypeID(found) != CFDataGetTypeID()) {
    read.status = KeychainStatus::Failed;
    read.error = "the Keychain item holds no data";
    return read;
  }
  const auto data = static_cast<CFDataRef>(found);
  const auto length = static_cast<std::size_t>(CFDataGetLength(data));
  if (length > 0) read.data.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + length);
  return read;
}

KeychainWrite MacKeychain::add_generic_password(const std::string& service, const std::string& account,
                                                const std::vector<std::uint8_t>& data) {
  KeychainWrite write;
  auto item = item_query(service, account);
  CfOwned<CFDataRef> value(CFDataCreate(kCFAllocatorDefault, data.data(), static_cast<CFIndex>(data.size())));
  if (!item || !value) {
    write.error = kNoQuery;
    return write;
  }
  CFDictionarySetValue(item.get(), kSecValueData, value.get());

  OSStatus status = errSecSuccess;
  {
    InteractionScope scope(/*allow_interaction=*/false);
    status = SecItemAdd(item.get(), nullptr);
  }
  write.status = classify(status);
  if (write.status == KeychainStatus::NotFound) write.status = KeychainStatus::Failed;
  if (!write.stored()) write.error = status_text(status);
  return write;
}

KeychainUnlock MacKeychain::unlock_with_prompt() {
  KeychainUnlock unlock;
  const OSStatus status = unlock_default_keychain();
  if (status == errSecSuccess) {
    unlock.status = KeychainStatus::Found;
  } else {
    // Cancelling the dialog is the user's no, like a wrong password.
    const bool refused = status == errSecUserCanceled || status == errSecAuthFailed;
    unlock.status = refused ? KeychainStatus::AuthFailed : KeychainStatus::Failed;
    unlock.error = status_text(status);
  }
  return unlock;
}

}  // namespace nw::platform

#endif  // __APPLE__
