#pragma once
// The sidecar's lifecycle status as the pages see it.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace nw::sidecar {

// An error text is stored, sent every second and shown: whatever the sidecar (or a
// program squatting on its port) says is cut to this many characters.
inline constexpr std::size_t kMaxMessageChars = 500;

// `text` cut to at most `max_chars` UTF-8 characters, never inside one.
std::string cut_message(std::string text, std::size_t max_chars = kMaxMessageChars);

struct SidecarStatus {
  enum class Kind { Stopped, Starting, LoadingModel, Ready, Error };
  Kind kind = Kind::Stopped;
  std::string message;  // Error only

  static SidecarStatus error(std::string text) { return {Kind::Error, cut_message(std::move(text))}; }
  bool operator==(const SidecarStatus&) const = default;
};

// {"status": "stopped" | "starting" | "loadingModel" | "ready" | "error"}, with
// "message" for an error only.
void to_json(nlohmann::ordered_json& out, const SidecarStatus& status);

}  // namespace nw::sidecar
