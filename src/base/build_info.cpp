#include "base/build_info.hpp"

// Only this file is compiled with these, so changing an address rebuilds one file.
#if !defined(NIMBUSWARD_VERSION) || !defined(NIMBUSWARD_SUPPORT_ADDRESS) || !defined(NIMBUSWARD_SALES_ADDRESS)
#error "src/CMakeLists.txt defines the version and the contact addresses for this file"
#endif

namespace nw::build {

std::string_view version() { return NIMBUSWARD_VERSION; }

std::string_view system_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view support_address() { return NIMBUSWARD_SUPPORT_ADDRESS; }

std::string_view sales_address() { return NIMBUSWARD_SALES_ADDRESS; }

}  // namespace nw::build
