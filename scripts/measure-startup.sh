#!/usr/bin/env bash
# Reports start-up time (process start to main window shown) and the resident memory
# of the main process with the window hidden and shown, over a few runs.
# Usage: scripts/measure-startup.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}

if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
  NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$runs"
fi

binary="$root/build/bin/nimbusward-desktop"
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
viewable() { xwininfo -name 'NimbusWard Desktop' 2>/dev/null | grep -q IsViewable; }
tray_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "org.kde.StatusNotifierItem-$1-1" 2>/dev/null | grep -q true
}

for run in $(seq "$runs"); do
  config=$(mktemp -d)
  start=$(date +%s%N)
  XDG_CONFIG_HOME="$config" "$binary" &
  app=$!
  until viewable; do sleep 0.005; done
  shown_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep 2
  shown_rss=$(rss_kib "$app")
  kill "$app"; wait "$app" 2>/dev/null || true
  rm -rf "$config"

  config=$(mktemp -d)
  XDG_CONFIG_HOME="$config" "$binary" --background &
  app=$!
  until tray_up "$app"; do sleep 0.01; done
  sleep 2
  hidden_rss=$(rss_kib "$app")
  kill "$app"; wait "$app" 2>/dev/null || true
  rm -rf "$config"
  echo "run $run: window shown after ${shown_ms} ms; RSS hidden ${hidden_rss} KiB, shown ${shown_rss} KiB"
done
