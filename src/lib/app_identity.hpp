#pragma once
// The application's fixed identity.

#include <string_view>

namespace nw::app {

inline constexpr std::string_view kProductName = "NimbusWard Desktop";
inline constexpr std::string_view kVersion = "1.0.2";
inline constexpr std::string_view kBundleId = "com.brightfen.nimbusward.desktop";

}  // namespace nw::app
