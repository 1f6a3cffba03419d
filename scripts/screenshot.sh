#!/usr/bin/env bash
# Starts the application with a fresh configuration in a private session and saves a
# picture of its main window. Usage: scripts/screenshot.sh [output.png]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
output=$(realpath -m "${1:-$root/build/screenshots/main-window.png}")

if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
  NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$output"
fi

config=$(mktemp -d)
# In a session of its own, so the sidecar it starts goes with it.
trap 'kill -KILL -- "-$app" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$config"' EXIT
XDG_CONFIG_HOME="$config" setsid "$root/build/bin/nimbusward-desktop" &
app=$!

for _ in $(seq 400); do
  window=$(xwininfo -name 'NimbusWard Desktop' 2>/dev/null || true)
  grep -q IsViewable <<<"$window" && break
  sleep 0.05
done
grep -q IsViewable <<<"$window" || { echo "the main window never appeared" >&2; exit 1; }
sleep 1  # let the page paint

id=$(awk '/Window id:/ {print $4}' <<<"$window")
mkdir -p "$(dirname "$output")"
import -window "$id" "$output"
echo "saved $output ($(identify -format '%wx%h' "$output"))"
