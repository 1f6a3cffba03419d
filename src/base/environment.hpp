#pragma once
// Reading the process environment through a replaceable function, so code that
// depends on it can be tested with an environment of its own.

#include <functional>
#include <optional>
#include <string>

namespace nw::env {

// A variable's value; unset and empty both read as nullopt.
using GetEnv = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_env(const char* name);

}  // namespace nw::env
