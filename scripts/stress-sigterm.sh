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

# The ChatGPT stand-in and the sidecars are found by name: not beside another run of
# this script, nor beside the end-to-end tests (run it when they are not running).
exec {lock}>/tmp/nimbusward-stress.lock
flock -n "$lock" || { echo "another stress run is going on" >&2; exit 2; }

work=$(mktemp -d)
trap 'pkill -KILL -x ChatGPT || true; pkill -KILL -f "[s]idecar/server.mjs" || true; rm -rf "$work"' EXIT
mkdir -p "$work/home/Applications"
ln -s "$bundle" "$work/home/Applications/ChatGPT.app"
# On Linux the stand-in plays the browser of ChatGPT's window, with its profile in the home.
export NIMBUSWARD_BROWSER="$bundle/Contents/MacOS/ChatGPT" NIMBUSWARD_CHATGPT_URL="app://-/index.html"
export XDG_DATA_HOME="$work/home/.local/share"
profile="$XDG_DATA_HOME/nimbusward-desktop/chatgpt-profile"

# Live processes only: a zombie waits for the init process and runs nothing.
alive() { pgrep -r R,S,D,T,t,I "$@" || true; }
settle() { for _ in $(seq 50); do [[ -z "$(alive "$@")" ]] && return; sleep 0.02; done; }

left_chatgpt=0 left_sidecar=0 bad_exit=0 before_handler=0
for run in $(seq "$runs"); do
  by_hand=""
  if (( run % 2 )); then
    HOME="$work/home" setsid "$bundle/Contents/MacOS/ChatGPT" --user-data-dir="$profile" >/dev/null 2>&1 &
    by_hand=$!
  fi
  rm -rf "$work/config"
  # The debug line "SIGTERM closes ChatGPT with NimbusWard" shows the handler was in place.
  NIMBUSWARD_LOG="info,nimbusward_desktop_lib::platform::macos=debug" HOME="$work/home" \
    XDG_CONFIG_HOME="$work/config" setsid "$binary" --background >"$work/app.log" 2>&1 &
  app=$!
  moment=$(( RANDOM * 32768 + RANDOM ))
  moment=$(( moment % (latest_ms + 1) ))
  sleep "$(printf '%d.%03d' $((moment / 1000)) $((moment % 1000)))"
  kill -TERM "$app" 2>/dev/null || true
  status=0
  wait "$app" || status=$?
  settle -x ChatGPT
  settle -f "[s]idecar/server.mjs"
  # Ended by the signal's default action before main() installed the handler: nothing
  # had been started, and the ChatGPT opened by hand is rightly left alone.
  if (( status == 128 + 15 )) && ! grep -q "SIGTERM closes ChatGPT with NimbusWard" "$work/app.log"; then
    before_handler=$((before_handler + 1))
    chatgpt=$(alive -x ChatGPT | { grep -vx "${by_hand:-none}" || true; } | wc -l)
  else
    chatgpt=$(alive -x ChatGPT | wc -l)
    (( status != 0 )) && bad_exit=$((bad_exit + 1))
  fi
  sidecar=$(alive -f "[s]idecar/server.mjs" | wc -l)
  (( chatgpt > 0 )) && left_chatgpt=$((left_chatgpt + 1))
  (( sidecar > 0 )) && left_sidecar=$((left_sidecar + 1))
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
echo "runs ended by the signal before the handler was installed (status 143, nothing started yet): $before_handler"
echo "other runs that did not exit with status 0: $bad_exit"
# A run that left something behind fails the script.
(( left_chatgpt == 0 && left_sidecar == 0 && bad_exit == 0 ))
