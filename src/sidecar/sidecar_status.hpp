#pragma once
// The sidecar's lifecycle status as the pages see it.

#include <string>

#include <nlohmann/json.hpp>

namespace nw::sidecar {

struct SidecarStatus {
  enum class Kind { Stopped, Starting, LoadingModel, Ready, Error };
  Kind kind = Kind::Stopped;
  std::string message;  // Error only

  static SidecarStatus error(std::string text) { return {Kind::Error, std::move(text)}; }
  bool operator==(const SidecarStatus&) const = default;
};

// {"status": "stopped" | "starting" | "loadingModel" | "ready" | "error"}, with
// "message" for an error only.
void to_json(nlohmann::ordered_json& out, const SidecarStatus& status);

}  // namespace nw::sidecar
