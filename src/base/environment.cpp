/*
 * Looks up a process environment variable; unset and empty values both come back as nullopt.
 */
#include "base/environment.hpp"

#include <cstdlib>

namespace nw::env {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace nw::env
