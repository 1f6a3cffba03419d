#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" -DNIMBUSWARD_WERROR=ON
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" "$@"
