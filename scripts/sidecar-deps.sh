#!/usr/bin/env bash
# Installs the sidecar's npm packages exactly as its lockfile pins them, and only when
# sidecar/node_modules is missing or older than the lockfile. Quiet when nothing to do.
set -euo pipefail
sidecar="$(cd "$(dirname "$0")/../sidecar" && pwd)"
installed="$sidecar/node_modules/.package-lock.json"
if [[ -f "$installed" && "$installed" -nt "$sidecar/package-lock.json" ]]; then
  exit 0
fi
cd "$sidecar"
npm ci --omit=dev --no-audit --no-fund --loglevel=error >/dev/null
# npm keeps the lockfile's time when nothing changed; mark the install as newer.
touch "$installed"
