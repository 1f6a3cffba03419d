#!/usr/bin/env bash
# SIGTERM at random moments of start-up and of ChatGPT's relaunch: after each run,
# counts the ChatGPT (stand-in) and sidecar processes the application left behind.
# Odd runs start with a ChatGPT opened by hand without the debug port, so the
# application is relaunching it when the signal comes.
# Usage: scripts/stress-sigterm.sh [runs] [latest moment in ms]   (build first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100}
latest_ms=${2:-4000}

if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
  NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$runs" "$latest_ms"
fi

binary="$root/build/bin/nimbusward-desktop"
bundle="$root/build/tests/fixtures/ChatGPT.app"
[[ -x "$binary" && -d "$bundle" ]] || { echo "build first: scripts/build.sh" >&2; exit 2; }

work=$(mktemp -d)
trap 'pkill -KILL -x ChatGPT || true; pkill -KILL -f "[s]idecar/server.mjs" || true; rm -rf "$work"' EXIT
mkdir -p "$work/home/Applications"
ln -s "$bundle" "$work/home/Applications/ChatGPT.app"

# Live processes only: a zombie waits for the init process and runs nothing.
alive() { pgrep -r R,S,D,T,t,I "$@" || true; }
settle() { for _ in $(seq 50); do [[ -z "$(alive "$@")" ]] && return; sleep 0.02; done; }

left_chatgpt=0 left_sidecar=0 bad_exit=0
for run in $(seq "$runs"); do
  if (( run % 2 )); then
    HOME="$work/home" setsid "$bundle/Contents/MacOS/ChatGPT" >/dev/null 2>&1 &
  fi
  rm -rf "$work/config"
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" setsid "$binary" --background >"$work/app.log" 2>&1 &
  app=$!
  moment=$(( RANDOM * 32768 + RANDOM ))
  moment=$(( moment % (latest_ms + 1) ))
  sleep "$(printf '%d.%03d' $((moment / 1000)) $((moment % 1000)))"
  kill -TERM "$app" 2>/dev/null || true
  status=0
  wait "$app" || status=$?
  settle -x ChatGPT
  settle -f "[s]idecar/server.mjs"
  chatgpt=$(alive -x ChatGPT | wc -l)
  sidecar=$(alive -f "[s]idecar/server.mjs" | wc -l)
  (( chatgpt > 0 )) && left_chatgpt=$((left_chatgpt + 1))
  (( sidecar > 0 )) && left_sidecar=$((left_sidecar + 1))
  (( status != 0 )) && bad_exit=$((bad_exit + 1))
  if (( chatgpt > 0 || sidecar > 0 || status != 0 )); then
    echo "run $run: SIGTERM at ${moment} ms, exit status $status, left $chatgpt ChatGPT and $sidecar sidecar"
    cp "$work/app.log" "$work/../nimbusward-stress-run-$run.log" 2>/dev/null || true
  fi
  pkill -KILL -x ChatGPT || true
  pkill -KILL -f "[s]idecar/server.mjs" || true
  settle -x ChatGPT
done
echo "runs: $runs; SIGTERM between 0 and $latest_ms ms after start"
echo "runs that left a ChatGPT running: $left_chatgpt"
echo "runs that left a sidecar running: $left_sidecar"
echo "runs that did not exit with status 0: $bad_exit"
