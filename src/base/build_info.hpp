#pragma once
// What the build fixed about the application: its version, the system it was built
// for, and the maker's two contact addresses (CMake cache variables).

#include <string_view>

namespace nw::build {

// The project version of the build, e.g. "1.0.2".
std::string_view version();
// The operating system's short name: "macos", "linux", …
std::string_view system_name();
// Where feedback mail goes.
std::string_view support_address();
// Where upgrade enquiries go.
std::string_view sales_address();

}  // namespace nw::build
