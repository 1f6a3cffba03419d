#!/usr/bin/env bash
# Starts the application with a fresh configuration in a private session and saves a
# picture of its main window; then pictures of the dashboard in the states worth
# reviewing, beside it: dashboard-default.png (and dashboard-default-bottom.png, the
# same page scrolled to its end), dashboard-gate-missing.png, dashboard-gate-ready.png,
# dashboard-locked.png, dashboard-activity.png, and the line at the top when ChatGPT is not
# protected: dashboard-status-engine-error.png (the engine reports an error) and
# dashboard-status-chatgpt-missing.png (no browser for ChatGPT's window, the gate put off).
# Usage: scripts/screenshot.sh [output.png]
#
# The dashboard states run from a copy of the installed tree with the test sidecar
# (tests/fixtures/fake_sidecar, steered per state), the ChatGPT stand-in as ChatGPT's
# window where ChatGPT should be present, and one extra script in that copy's pages that
# brings the page into the state (the policy lock and the open log); nothing of this is
# in the application's own pages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
output=$(realpath -m "${1:-$root/build/screenshots/main-window.png}")

if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
  NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$output"
fi

work=$(mktemp -d)
app=""
# In a session of its own, so the sidecar it starts goes with it.
stop_app() {
  [[ -n "$app" ]] || return 0
  kill -KILL -- "-$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
}
trap 'stop_app; rm -rf "$work"' EXIT

# Waits for the main window and saves it to $1.
capture() {
  local window=""
  for _ in $(seq 800); do  # a loaded machine may take a while
    window=$(xwininfo -name 'NimbusWard Desktop' 2>/dev/null || true)
    grep -q IsViewable <<<"$window" && break
    sleep 0.05
  done
  grep -q IsViewable <<<"$window" || { echo "the main window never appeared" >&2; return 1; }
  local id
  id=$(awk '/Window id:/ {print $4}' <<<"$window")
  mkdir -p "$(dirname "$1")"
  if [[ -n "${2:-}" ]]; then
    wait_for_line "$2" "$3"
    sleep 0.3  # let the page paint
    import -window "$id" "$1"
  else
    # Nothing tells when the page has painted: until the picture is more than one colour.
    for _ in $(seq 100); do
      sleep 0.2
      import -window "$id" "$1"
      [[ "$(convert "$1" -format '%[fx:standard_deviation > 0.01]' info:)" == 1 ]] && break
    done
    sleep 1  # and the state it asked for
    import -window "$id" "$1"
  fi
  echo "saved $1 ($(identify -format '%wx%h' "$1"))"
}

# Waits until file $1 holds the text $2.
wait_for_line() {
  for _ in $(seq 600); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the dashboard never reported: $2" >&2
  return 1
}

# Quits the application as the user would (a second launch with "--quit", in the
# environment $@), so that ChatGPT's window closes with it; then makes sure.
quit_app() {
  env "$@" "${binary:?}" --quit >/dev/null 2>&1 || true
  for _ in $(seq 200); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
  stop_app
}

binary="$root/build/bin/nimbusward-desktop"
# Without a browser for ChatGPT's window: a browser window opening over the dashboard
# would hide it.
main_env=(XDG_CONFIG_HOME="$work/main-config" NIMBUSWARD_BROWSER=nimbusward-no-such-browser)
env "${main_env[@]}" setsid "$binary" &
app=$!
capture "$output"
quit_app "${main_env[@]}"

# ---- Dashboard states ----

standin="$root/build/tests/fixtures/ChatGPT.app/Contents/MacOS/ChatGPT"
[[ -x "$standin" ]] || { echo "build the ChatGPT stand-in first (target chatgpt_standin)" >&2; exit 1; }

# A copy of the installed tree: the binary finds its resources beside itself.
staged="$work/app"
resources="$staged/share/nimbusward-desktop"
mkdir -p "$staged/bin" "$resources/sidecar"
cp "$root/build/bin/nimbusward-desktop" "$staged/bin/"
ln -s "$root/build/libexec" "$staged/libexec"
ln -s "$root/build/share/nimbusward-desktop/icons" "$resources/icons"
cp "$root/tests/fixtures/fake_sidecar/server.mjs" "$resources/sidecar/server.mjs"

# What the test sidecar answers in each state: totals, the activity log, a policy.
node - "$work" <<'EOF'
const fs = require('node:fs');
const [work] = process.argv.slice(2);
const totals = { totalRedacted: 1234, totalUncloaked: 56, totalPrompts: 789 };
const kinds = [
  ['name', 'Name', 'Margaret Okonkwo-Lindqvist', 'Helen Barrow'],
  ['email', 'Email', 'm.okonkwo@harbourline.co.uk', 'h.barrow@northgate.example'],
  ['phone', 'Phone', '+44 20 7946 0958', '+44 20 7946 0312'],
  ['location', 'Location', '14 Rue des Lilas, 75011 Paris', '3 Chemin Vert, 69004 Lyon'],
  ['financial', 'IBAN', 'GB33BUKB20201555555555', 'GB94BARC10201530093459'],
];
const now = Date.now();
const activity = Array.from({ length: 30 }, (_, n) => {
  const [type, label, original, twin] = kinds[n % kinds.length];
  return { timestamp: now - (30 - n) * 120000, type, label, original, twin, platform: 'ChatGPT' };
});
const policy = { has: { protect: true }, protect: true, protectByEntities: true };
const controls = {
  default: { totals },
  'default-bottom': { totals },
  'gate-missing': { totals: { totalRedacted: 12, totalUncloaked: 1, totalPrompts: 9 } },
  'gate-ready': {},
  locked: { totals, features: { managed: true, policy } },
  activity: { totals, activity },
  'status-engine-error': { totals, health: { ready: false, loading: false, error: 'the model file is missing' } },
  'status-chatgpt-missing': { totals },
};
for (const [state, control] of Object.entries(controls)) {
  fs.writeFileSync(`${work}/control-${state}.json`, JSON.stringify(control));
}
fs.writeFileSync(`${work}/policy.json`, JSON.stringify({ policy }));
EOF

# Brings the page into $1 and reports on the console (the application logs it) once
# the page shows it: "screenshot-stage: ready".
stage_script() {
  cat <<EOF
(() => {
  const state = '$1';
  const features = $(cat "$work/policy.json");
  if (state === 'gate-ready' && !window.location.search) {
    window.location.replace('index.html?gate=ready');
    return;
  }
  if (state === 'activity') localStorage.setItem('nw.logOpen', '1');
  const \$ = (id) => document.getElementById(id);
  const booted = () => \$('detailEngine').textContent === 'Ready';
  const line = () => \$('protectionText').textContent;
  const withChatgpt = () => booted() && \$('detailInterceptor').textContent === 'Active' &&
    \$('statCloaked').textContent === '1,234' && line() === 'ChatGPT is protected';
  const ready = {
    default: withChatgpt,
    'default-bottom': withChatgpt,
    'gate-missing': () => booted() && !\$('cgScrim').hidden && \$('statCloaked').textContent === '12',
    'gate-ready': () => !\$('cgScrim').hidden,
    locked: () => withChatgpt() && \$('protectSwitch').dataset.locked === 'true',
    activity: () => withChatgpt() && \$('logContainer').querySelectorAll('.log-row').length === 20,
    'status-engine-error': () => \$('detailEngine').textContent === 'Error' &&
      line() === 'Not protected: the PII engine failed',
    'status-chatgpt-missing': () => booted() && \$('cgScrim').hidden && line() === 'Not protected: no browser',
  }[state];
  const still = () => !document.getAnimations().some((animation) => animation.playState === 'running');
  const tick = () => {
    if (state === 'locked' && booted() && \$('protectSwitch').dataset.locked !== 'true') {
      document.dispatchEvent(new CustomEvent('nw-features', { detail: features }));
    }
    if (state === 'activity') \$('logToggleBtn').scrollIntoView({ block: 'start' });
    if (state === 'default-bottom') window.scrollTo(0, document.documentElement.scrollHeight);
    if (state === 'status-chatgpt-missing' && !\$('cgScrim').hidden && !\$('cgScrim').classList.contains('closing')) {
      \$('cgLaterBtn').click();
    }
    if (ready() && still()) {
      console.info('screenshot-stage: ready');
      return;
    }
    setTimeout(tick, 100);
  };
  window.addEventListener('load', () => setTimeout(tick, 0));
})();
EOF
}

# One launch per state: $1 the state, $2 "with-chatgpt" or "without-chatgpt".
shoot_state() {
  local state=$1 home="$work/home-$1"
  rm -rf "$resources/pages"
  cp -r "$root/pages" "$resources/pages"
  stage_script "$state" >"$resources/pages/screenshot-stage.js"
  sed -i 's|<script src="index.js" defer></script>|<script src="screenshot-stage.js" defer></script>\n  &|' \
    "$resources/pages/index.html"
  mkdir -p "$home"
  local browser=nimbusward-no-such-browser
  [[ "$2" == with-chatgpt ]] && browser=$standin
  local env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    NIMBUSWARD_BROWSER="$browser" NIMBUSWARD_CHATGPT_URL="app://-/index.html"
    FAKE_SIDECAR_CONTROL="$work/control-$state.json" NIMBUSWARD_LOG="info,nimbusward_desktop_lib=debug"
    LANG=en_US.UTF-8 LANGUAGE=en_US)
  binary="$staged/bin/nimbusward-desktop"
  env "${env[@]}" setsid "$binary" >"$work/$state.log" 2>&1 &
  app=$!
  capture "$(dirname "$output")/dashboard-$state.png" "$work/$state.log" "screenshot-stage: ready" ||
    { tail -n 20 "$work/$state.log" >&2; return 1; }
  quit_app "${env[@]}"
  # A ChatGPT window left behind by a failed quit (its profile is in this state's home).
  local left
  for left in $(pgrep -f -- "--user-data-dir=$home/" || true); do kill -KILL "$left" 2>/dev/null || true; done
}

shoot_state default with-chatgpt
shoot_state default-bottom with-chatgpt
shoot_state gate-missing without-chatgpt
shoot_state gate-ready without-chatgpt
shoot_state locked with-chatgpt
shoot_state activity with-chatgpt
shoot_state status-engine-error with-chatgpt
shoot_state status-chatgpt-missing without-chatgpt
