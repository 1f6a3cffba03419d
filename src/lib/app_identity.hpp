#pragma once
// The application's fixed identity.

#include <string_view>

namespace nw::app {

inline constexpr std::string_view kProductName = "NimbusWard Desktop";
// The version comes from the build (build::version()), written once in CMakeLists.txt.
inline constexpr std::string_view kBundleId = "com.brightfen.nimbusward.desktop";

}  // namespace nw::app
