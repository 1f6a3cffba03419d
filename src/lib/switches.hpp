#pragma once
// The command-line switches the application understands.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace nw::app {

inline constexpr std::string_view kQuitSwitch = "--quit";
inline constexpr std::string_view kBackgroundSwitch = "--background";

// Exact match only: "--quit=1" or "--QUIT" are not the switch.
inline bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace nw::app
