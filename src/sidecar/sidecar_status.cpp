#include "sidecar/sidecar_status.hpp"

namespace nw::sidecar {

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
