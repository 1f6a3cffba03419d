#!/usr/bin/env bash
# How long the application takes to bring its sidecar back: from killing the sidecar
# to the new one's first /health answer on 127.0.0.1:8787, over a few rounds.
# Usage: scripts/measure-respawn.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}

if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
  NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$rounds"
fi

config=$(mktemp -d)
XDG_CONFIG_HOME="$config" NIMBUSWARD_BROWSER=nimbusward-no-such-browser setsid "$root/build/bin/nimbusward-desktop" --background >/dev/null 2>&1 &
app=$!
trap 'kill -KILL -- "-$app" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$config"' EXIT

# The sidecar's process id once it answers /health, and the milliseconds that took.
await_sidecar() {
  node --input-type=module -e '
    const started = Date.now();
    for (;;) {
      try {
        const answer = await fetch("http://127.0.0.1:8787/health", { signal: AbortSignal.timeout(500) });
        await answer.text();
        console.log(Date.now() - started);
        break;
      } catch { await new Promise((resolve) => setTimeout(resolve, 5)); }
    }'
}
sidecar_pid() { pgrep -f "$root/build/share/nimbusward-desktop/sidecar/server.mjs" | head -n1; }

await_sidecar >/dev/null
for round in $(seq "$rounds"); do
  pid=$(sidecar_pid)
  kill -KILL "$pid"
  # Dead once it is gone or a zombie waiting for the application to notice.
  while [[ -e /proc/$pid && $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]]; do sleep 0.005; done
  echo "round $round: a new sidecar answered $(await_sidecar) ms after the old one was killed"
done
