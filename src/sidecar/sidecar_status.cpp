#include "sidecar/sidecar_status.hpp"

namespace nw::sidecar {

std::string cut_message(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte but a continuation byte (10xxxxxx) begins a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

void to_json(nlohmann::ordered_json& out, const SidecarStatus& status) {
  using Kind = SidecarStatus::Kind;
  const char* tag = "stopped";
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
