/*
 * Converts a SidecarStatus into the JSON the pages read, and cuts error texts. cut_message
 * delegates to text::cut_to_chars; to_json maps each kind to its tag and adds message only for an
 * error.
 */
#include "sidecar/sidecar_status.hpp"

#include "base/text.hpp"

namespace nw::sidecar {

std::string cut_message(std::string text, std::size_t max_chars) { return text::cut_to_chars(std::move(text), max_chars); }

void to_json(nlohmann::ordered_json& out, const SidecarStatus& status) {
  using Kind = SidecarStatus::Kind;
  const char* tag = "stopped";
  // Any value outside the listed kinds keeps the "stopped" tag it started with.
  switch (status.kind) {
    case Kind::Stopped:
      tag = "stopped";
      break;
    case Kind::Starting:
      tag = "starting";
      break;
    case Kind::LoadingModel:
      tag = "loadingModel";
      break;
    case Kind::Ready:
      tag = "ready";
      break;
    case Kind::Error:
      tag = "error";
      break;
  }
  out = nlohmann::ordered_json{{"status", tag}};
  if (status.kind == Kind::Error) out["message"] = status.message;
}

}  // namespace nw::sidecar
