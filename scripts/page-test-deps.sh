#!/usr/bin/env bash
# Installs the page tests' npm packages exactly as their lockfile pins them, and only when
# tests/pages/node_modules is missing or older than the lockfile. Quiet when nothing to do.
# The browser is Debian's chromium (scripts/deps.sh); no package here downloads one.
set -euo pipefail
pages_tests="$(cd "$(dirname "$0")/../tests/pages" && pwd)"
installed="$pages_tests/node_modules/.package-lock.json"
if [[ -f "$installed" && "$installed" -nt "$pages_tests/package-lock.json" ]]; then
  exit 0
fi
cd "$pages_tests"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null
# npm keeps the lockfile's time when nothing changed; mark the install as newer.
touch "$installed"
