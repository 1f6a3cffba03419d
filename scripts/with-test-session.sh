#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own Xvfb display and its own
# D-Bus session bus, both ended afterwards. Tests never meet the user's session.
# Usage: scripts/with-test-session.sh <command> [args…]
set -euo pipefail

session_dir=$(mktemp -d /tmp/nimbusward-session-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$session_dir"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the given descriptor.
exec {display_fd}>"$session_dir/display"
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp >"$session_dir/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$session_dir/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$session_dir/display")"

dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=2 \
  >"$session_dir/bus" 2>"$session_dir/bus.pid"
pids+=("$(cat "$session_dir/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$session_dir/bus")

# A home of its own, so nothing reads or writes the user's configuration.
export HOME="$session_dir/home" XDG_CONFIG_HOME="$session_dir/home/.config"
export XDG_RUNTIME_DIR="$session_dir/runtime"
export NO_AT_BRIDGE=1  # no accessibility bus in a test session
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# A Secret Service (gnome-keyring) on that bus, its login keyring unlocked.
mkdir -p "$HOME/.local/share/keyrings"
gnome-keyring-daemon --foreground --unlock --components=secrets \
  <<<"nimbusward-test-session" >"$session_dir/keyring.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done

"$@"
