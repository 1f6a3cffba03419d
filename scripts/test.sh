#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test inside
# a private desktop session (its own display and session bus).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" -DNIMBUSWARD_WERROR=ON
cd "$root/build"
exec "$root/scripts/with-test-session.sh" ctest --output-on-failure -j"$(nproc)" "$@"
