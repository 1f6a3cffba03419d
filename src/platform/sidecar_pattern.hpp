#pragma once
// How the sweeps find a sidecar by its command line (pgrep/pkill -f, an extended
// regular expression): a program named node whose first argument is the absolute path
// of a script named sidecar/server.mjs, and nothing after it, as the supervisor starts
// it. An editor, a pager, a compiler or a node tool (node --check …, a linter) whose
// command line merely names that file is not a sidecar and must never be killed.

namespace nw::platform {

inline constexpr char kSidecarCommandPattern[] = "(^|/)node /.*/sidecar/server\\.mjs$";

}  // namespace nw::platform
