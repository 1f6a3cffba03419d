#pragma once
// How the sweeps find a sidecar by its command line (pgrep/pkill -f, an extended
// regular expression): node running a script named sidecar/server.mjs, given as its
// last argument, as the supervisor starts it. An editor, a pager or a compiler whose
// command line merely names that file is not a sidecar and must never be killed.

namespace nw::platform {

inline constexpr char kSidecarCommandPattern[] = "node .*sidecar/server\\.mjs$";

}  // namespace nw::platform
