#!/usr/bin/env bash
# Configures and builds into build/ (bin/ and share/nimbusward-desktop/ as installed).
# Extra arguments go to the CMake configure step; BUILD_DIR names another build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# One build at a time: two at once on a small machine only slow each other down.
exec 9>"${TMPDIR:-/tmp}/nimbusward-build.lock"
flock 9
build_dir=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build_dir"
