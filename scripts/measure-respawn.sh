#!/usr/bin/env bash
# How long the application takes to bring its sidecar back: from killing the sidecar
# to the new one's first /health answer on 127.0.0.1:8787, over a few rounds. The
# sidecar answers the application alone, so that answer is its 401 to a request
# without the token: any HTTP answer counts, and the status is shown beside the time.
# Usage: scripts/measure-respawn.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}

if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
  NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$rounds"
fi

config=$(mktemp -d)
log="$config/app.log"
XDG_CONFIG_HOME="$config" NIMBUSWARD_BROWSER=nimbusward-no-such-browser setsid "$root/build/bin/nimbusward-desktop" --background >"$log" 2>&1 &
app=$!
trap 'kill -KILL -- "-$app" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$config"' EXIT

# "<milliseconds> <HTTP status>" once anything answers /health, or "stuck" after 30 s.
await_sidecar() {
  node --input-type=module -e '
    const started = Date.now();
    for (;;) {
      try {
        const answer = await fetch("http://127.0.0.1:8787/health", { signal: AbortSignal.timeout(500) });
        await answer.text();
        console.log(Date.now() - started, answer.status);
        break;
      } catch {
        if (Date.now() - started > 30000) { console.log("stuck"); break; }
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
    }'
}
# The application's own child, not another run's sidecar.
sidecar_pid() { pgrep -P "$app" -f 'sidecar/server\.mjs' | head -n1 || true; }
give_up() { echo "$1; the application's log:" >&2; tail -n 20 "$log" >&2; exit 1; }

[[ "$(await_sidecar)" != stuck ]] || give_up "nothing answered on 8787 within 30 s of the start"
for round in $(seq "$rounds"); do
  pid=$(sidecar_pid)
  [[ -n "$pid" ]] || give_up "round $round: the application has no sidecar child"
  kill -KILL "$pid"
  # Dead once it is gone or a zombie waiting for the application to notice.
  while [[ -e /proc/$pid && $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]]; do sleep 0.005; done
  read -r ms status <<<"$(await_sidecar)"
  [[ "$ms" != stuck ]] || give_up "round $round: no new sidecar answered within 30 s"
  new=$(sidecar_pid)
  [[ -n "$new" && "$new" != "$pid" ]] || give_up "round $round: what answered is no new child of the application"
  echo "round $round: a new sidecar answered ($status) $ms ms after the old one was killed"
done
