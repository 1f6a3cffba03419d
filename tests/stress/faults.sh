#!/usr/bin/env bash
# Fault injection against the real application: each case below sets up one fault,
# starts the application with its debug log, checks the state and the message the
# fault must end in, then sends SIGTERM and checks the exit status (0) and that no
# sidecar and no ChatGPT stand-in of the run is left. One line per case: name,
# PASS/FAIL and what was observed. Exits non-zero when a case fails.
#
#   squatter-8787      a program of our user listens on 8787 before the start: the
#                      sweep removes it and the application's own sidecar holds the
#                      port, refuses us without its token (401) and is ready
#   squatter-8787-other  ... of another user: it is left alone and never sent a
#                      request ("port 8787 is held by another program" in the log and
#                      the status); once it ends, the application's own sidecar is ready
#   squatter-9222      a DevTools-like program on 9222 listing a ChatGPT page, and
#                      ChatGPT started by hand: ChatGPT is restarted on our pipe and the
#                      sidecar attached through our relay; the squatter gets no request
#   health-hangs       the sidecar SIGSTOPped (it still accepts, in the kernel's
#                      backlog): status "starting", no second sidecar; SIGCONT: ready
#   garbage-sidecar    a sidecar answering garbage (tests/stress/garbage-sidecar.mjs),
#   nested-sidecar     ... 1 MB of "[" (FAULT_NESTING_MB), and
#   huge-sidecar       ... 50-80 MB bodies on /health and /cdp-status, for
#                      FAULT_SECONDS (15): the application stays up, never ready, with
#                      the same child; resident memory back within 64 MB of before
#   lock-held          a settings.json.lock kept fresh for ever: the defaults are
#                      saved after the 2 s give-up, with the "is busy" warning
#   read-only-config   the configuration folder mounted read-only: start-up keeps the
#                      file, a switch change fails with a "settings not saved" log
#                      line only, nothing in memory is lost
#   full-disk          the configuration folder on a full tmpfs: a switch change leaves
#                      a file that parses (old content, or the new one written in
#                      place), and no temporary file
#   locked-keyring     the default collection locked: "keychain interaction required",
#                      the sidecar starts without a key
#   no-node            no `node` anywhere: "sidecar respawn failed: could not find a
#                      `node` executable" every pass, the application stays up
#   no-sidecar-dir     no sidecar folder: "sidecar entry not found at …" every pass
#
# Cases that need the application's state run it with its window shown and a copy of
# the pages carrying tests/stress/state-probe.js, which logs each status change the
# back end sends (and can run commands). The whole run has a mount namespace of its
# own, so its mounts are nobody else's and end with it; masking `node` and the
# sidecar's build-time fallback folder happens in the application's own namespace.
#
#   tests/stress/faults.sh [case…]      (all cases by default; log: /tmp/nimbusward-faults.log)
set -euo pipefail
if [[ -z "${NIMBUSWARD_FAULTS_NAMESPACE:-}" ]]; then
  NIMBUSWARD_FAULTS_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
stress_begin "$@"

all_cases=(squatter-8787 squatter-8787-other squatter-9222 health-hangs garbage-sidecar nested-sidecar huge-sidecar lock-held read-only-config
  full-disk locked-keyring no-node no-sidecar-dir)
cases=("$@")
((${#cases[@]})) || cases=("${all_cases[@]}")
for name in "${cases[@]}"; do
  [[ " ${all_cases[*]} " == *" $name "* ]] || { echo "unknown case $name (cases: ${all_cases[*]})" >&2; exit 2; }
done

here="$root/tests/stress"
config_dir="$XDG_CONFIG_HOME/com.brightfen.nimbusward.desktop"
settings_file="$config_dir/settings.json"
keys='["enabled","review","remember","revealInBubbles","launchAtLogin","toldTray","totalRedacted","totalUncloaked","totalPrompts"]'
mounts=() helpers=()

faults_cleanup() {
  local pid mount
  for pid in "${helpers[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  [[ -s "$work/all.log" ]] && mv "$work/all.log" "$work/app.log"
  stress_cleanup
}
trap faults_cleanup EXIT

# The pages with the probe after the dashboard's own script.
pages="$work/pages"
cp -r "$root/build/share/nimbusward-desktop/pages" "$pages"
cp "$here/state-probe.js" "$pages/"
sed -i 's#<script src="index.js" defer></script>#&<script src="state-probe-steps.js" defer></script><script src="state-probe.js" defer></script>#' \
  "$pages/index.html"
grep -q 'state-probe.js' "$pages/index.html" || { echo "index.html no longer loads index.js as expected" >&2; exit 2; }

# A copy of the installed tree whose sidecar folder a case may change: the binary is
# copied (it finds its resources from its own path), libexec and the icons linked.
tree="$work/tree"
mkdir -p "$tree/bin" "$tree/share/nimbusward-desktop"
cp "$binary" "$tree/bin/"
ln -s "$root/build/libexec" "$tree/libexec"
ln -s "$root/build/share/nimbusward-desktop/icons" "$tree/share/nimbusward-desktop/icons"
ln -s "$pages" "$tree/share/nimbusward-desktop/pages"

# ---- Helpers --------------------------------------------------------------------------

note() { notes+=("$*"); }
problem() { problems+=("$*"); }
log_has() { grep -qF -- "$1" "$work/app.log"; }
log_count() { grep -cF -- "$1" "$work/app.log" || true; }
log_line() { grep -F -- "$1" "$work/app.log" | head -n1 | cut -d' ' -f2- | sed 's/  */ /'; }
mark() { wc -l <"$work/app.log"; }
# Lines of the probe after log line $1 that hold $2.
probe_since() { tail -n +"$(($1 + 1))" "$work/app.log" | grep -F 'state-probe: ' | grep -F -- "$2" || true; }
probed_since() { [[ -n "$(probe_since "$1" "$2")" ]]; }
ms_since() { echo $((($(now_us) - $1) / 1000)); }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$app/status" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$app/status" 2>/dev/null || echo 0; }
app_alive() { [[ -n "$app" ]] && ! is_dead "$app"; }
# The sidecar answers the application alone: in a shown window the page's status is the
# application's own reading of /health; without one, the log and the socket table tell.
our_sidecar_ready() {
  if [[ "$WINDOW" == 1 ]]; then sidecar_serving && probed_since 0 'sidecar-status {"status":"ready"}'
  else sidecar_ready; fi
}
sidecar_said() { echo "pid $(sidecar_pid), port held by $(port_listeners | tr '\n' ' ')HTTP $(health_status)"; }
all_sidecars() { alive -f 'sidecar/server\.mjs' | wc -l; }
# Nobody else listens on the two ports (another run's ChatGPT, say) when a case starts.
ports_free() { [[ -z "$(ss -Hltn '( sport = :8787 or sport = :9222 )')" ]]; }
file_mode() { stat -c %a "$1" 2>/dev/null || echo none; }
valid_settings() { [[ "$(jq -c 'keys_unsorted' "$1" 2>/dev/null)" == "$keys" ]]; }

# settings.json in the file's own format: review off, reveal on, launch at login off,
# the tray hint given, totals 7/2/30 (so that a rewrite of defaults would show).
write_settings() {
  printf '{\n  "enabled": true,\n  "review": %s,\n  "remember": true,\n  "revealInBubbles": true,\n  "launchAtLogin": false,\n  "toldTray": true,\n  "totalRedacted": 7,\n  "totalUncloaked": 2,\n  "totalPrompts": 30\n}' \
    "${2:-false}" >"$1"
  chmod 600 "$1"
}

# Commands the probe runs in the dashboard: a JSON array of {afterMs, command, args}.
probe_steps() { echo "window.stateProbeSteps = ${1:-[]};" >"$pages/state-probe-steps.js"; }

# Starts the application with the debug log: the staged copy when STAGED=1, its window
# shown when WINDOW=1 (the page, and the probe in it, runs only in a shown window),
# inside the command of the `wrap` array when one is given.
launch() {
  local program=$binary args=()
  [[ "${STAGED:-0}" == 1 ]] && program="$tree/bin/nimbusward-desktop"
  [[ "${WINDOW:-0}" == 1 ]] || args=(--background)
  if [[ "$CHATGPT" == standin ]]; then
    export NIMBUSWARD_BROWSER="$standin" NIMBUSWARD_CHATGPT_URL="app://-/index.html"
  else
    export NIMBUSWARD_BROWSER=nimbusward-no-such-browser
  fi
  NIMBUSWARD_LOG=debug NIMBUSWARD_PAGES_DIR="$pages" setsid "${wrap[@]}" "$program" "${args[@]}" \
    >"$work/app.log" 2>&1 {stress_lock}>&- &
  app=$!
  launched=$(now_us)
}

# A program of ours in the background, not a job of this shell (whose notices of a
# killed job would clutter the table); the lock stays with this script.
helper() {
  ("$@" >/dev/null 2>&1 </dev/null {stress_lock}>&- & echo $! >"$work/helper.pid")
  last_helper=$(cat "$work/helper.pid")
  helpers+=("$last_helper")
}
end_helper() { kill -KILL "$1" 2>/dev/null || true; wait_for 5 is_dead "$1" || true; }

# ---- Cases ----------------------------------------------------------------------------

squatter_answers() { [[ "$(curl -s -m 0.5 "$health_url/health")" == squatter ]]; }
held_8787="port 8787 is held by another program"

case_squatter-8787() {
  WINDOW=1
  helper node -e "require('http').createServer((q, s) => s.end('squatter')).listen(8787, '127.0.0.1')"
  local squatter=$last_helper
  wait_for 10 squatter_answers || { problem "the squatter never listened on 8787"; return; }
  launch
  if wait_for 15 is_dead "$squatter"; then note "squatter (pid $squatter) killed $(ms_since "$launched") ms after start"
  else problem "the squatter still runs 15 s after the start"; fi
  end_helper "$squatter"
  if wait_for 30 our_sidecar_ready; then note "own sidecar ready: $(sidecar_said)"
  else problem "no sidecar of the application ready: $(sidecar_said)"; fi
  ! log_has "$held_8787" || problem "logged \"$(log_line "$held_8787")\" for a squatter of our own"
}

# The squatter runs as nobody and writes a line per request it gets: "method path token?".
case_squatter-8787-other() {
  WINDOW=1
  local requests="$work/squatter-requests"
  : >"$requests"
  helper sh -c 'cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups node -e "
    require(\"http\").createServer((q, s) => {
      console.log(q.method, q.url, q.headers.authorization ? \"with-token\" : \"without-token\");
      s.end(\"squatter\");
    }).listen(8787, \"127.0.0.1\")" >>"$0"' "$requests"
  local squatter=$last_helper
  wait_for 10 squatter_answers || { problem "the squatter never listened on 8787"; return; }
  local owner asked
  owner=$(ps -o user= -p "$(port_listeners | head -n1)" 2>/dev/null || echo none)
  [[ "$owner" == nobody ]] || { problem "the squatter runs as $owner, not nobody"; return; }
  asked=$(wc -l <"$requests")
  launch
  if wait_for 15 log_has "$held_8787"; then note "$(log_line "$held_8787")"; else problem "no line \"$held_8787\""; fi
  wait_for 10 probed_since 0 "\"status\":\"error\",\"message\":\"$held_8787\"" && note "status error \"$held_8787\"" ||
    problem "the page never saw the status \"$held_8787\": $(probe_since 0 sidecar-status | tail -n1 | sed 's/.*state-probe: //')"
  sleep 5  # a few more passes of the health loop and of the ChatGPT supervision
  is_dead "$squatter" && problem "the squatter of another user was killed"
  local sent
  sent=$(tail -n +"$((asked + 1))" "$requests" | sort | uniq -c | tr -s ' ' | tr '\n' ';')
  [[ -z "$sent" ]] && note "squatter still running, sent nothing" || problem "the squatter was sent:${sent%;}"
  [[ -n "$(probe_since 0 'sidecar-status {"status":"ready"}')" ]] && problem "status was ready while the squatter held the port"
  end_helper "$squatter"
  local t0
  t0=$(now_us)
  if wait_for 30 our_sidecar_ready; then note "squatter gone -> own sidecar ready after $(ms_since "$t0") ms: $(sidecar_said)"
  else problem "no sidecar of the application ready within 30 s of the squatter's end: $(sidecar_said)"; fi
}

case_squatter-9222() {
  CHATGPT=standin WINDOW=1
  # It lists a ChatGPT page of its own and notes every request it gets.
  : >"$work/squatter.log"
  helper node -e "const fs = require('fs');
    const server = require('http').createServer((q, s) => {
      fs.appendFileSync(process.argv[1], q.method + ' ' + q.url + '\\n');
      s.setHeader('Content-Type', 'application/json');
      if (q.url === '/json/version') return s.end(JSON.stringify({ Browser: 'Squatter/1.0',
        webSocketDebuggerUrl: 'ws://127.0.0.1:9222/devtools/browser/squatter' }));
      if (q.url.startsWith('/json')) return s.end(JSON.stringify([{ id: 'S', type: 'page', url: 'app://-/index.html',
        webSocketDebuggerUrl: 'ws://127.0.0.1:9222/devtools/page/S' }]));
      s.statusCode = 404; s.end('{}');
    });
    server.on('upgrade', (q, socket) => { fs.appendFileSync(process.argv[1], 'UPGRADE ' + q.url + '\\n'); socket.destroy(); });
    server.listen(9222, '127.0.0.1')" "$work/squatter.log"
  local squatter=$last_helper
  devtools_answers() { curl -s -m 0.5 http://127.0.0.1:9222/json/version | grep -q Squatter; }
  wait_for 10 devtools_answers || { problem "the squatter never listened on 9222"; return; }
  : >"$work/squatter.log"
  # ChatGPT started by hand, without our pipe.
  setsid -f "$standin" "--user-data-dir=$profile" >/dev/null 2>&1 </dev/null {stress_lock}>&-
  chatgpt_up() { [[ -n "$(chatgpt_pids)" ]]; }
  wait_for 10 chatgpt_up || { problem "the ChatGPT stand-in did not start"; return; }
  launch
  local t0=$launched
  local restart="forcing ChatGPT restart with its DevTools on our pipe"
  if wait_for 20 log_has "$restart"; then note "\"$restart\" after $(ms_since "$t0") ms"
  else problem "no line \"$restart\""; fi
  if wait_for 40 sidecar_attached; then note "sidecar attached to ChatGPT's page $(ms_since "$t0") ms after start"
  else problem "the sidecar never attached to ChatGPT's page"; fi
  on_pipe() { alive -a -f "$chatgpt_pattern" | grep -q -- --remote-debugging-pipe; }
  on_pipe && note "ChatGPT runs with --remote-debugging-pipe" || problem "ChatGPT runs without our pipe"
  # The port is not ours to watch: nothing is held, blocked or asked there.
  log_has "is held by another program" && problem "$(log_line "is held by another program")"
  probed_since 0 '"portBlocked":true' && problem "the page saw portBlocked true"
  if [[ -s "$work/squatter.log" ]]; then problem "the squatter was asked: $(tr '\n' ' ' <"$work/squatter.log")"
  else note "the squatter on 9222 got no request"; fi
  end_helper "$squatter"
}

case_health-hangs() {
  CHATGPT=standin WINDOW=1
  launch
  wait_for 60 sidecar_attached || { problem "the sidecar never attached to ChatGPT"; return; }
  wait_for 10 probed_since 0 'sidecar-status {"status":"ready"}' || { problem "the page never saw the sidecar ready"; return; }
  local pid spawns restarts m t0
  pid=$(sidecar_pid) spawns=$(log_count "spawning sidecar:") restarts=$(log_count "forcing ChatGPT restart") m=$(mark)
  kill -STOP "$pid"
  t0=$(now_us)
  if wait_for 10 probed_since "$m" 'sidecar-status {"status":"starting"}'; then
    note "SIGSTOP sidecar $pid -> status starting after $(ms_since "$t0") ms"
  else
    problem "status did not go to starting: $(probe_since "$m" sidecar-status | tail -n1)"
  fi
  local most=0 count
  for _ in $(seq 12); do  # 6 s more of a sidecar that never answers
    count=$(all_sidecars)
    ((count > most)) && most=$count
    sleep 0.5
  done
  ((most == 1)) && note "one sidecar all along" || problem "$most sidecars at once while the first was stopped"
  (($(log_count "spawning sidecar:") == spawns)) || problem "a sidecar was spawned while the first lived"
  (($(log_count "forcing ChatGPT restart") == restarts)) && note "ChatGPT left alone" ||
    problem "ChatGPT was restarted while the sidecar hung"
  [[ -n "$(probe_since "$m" 'sidecar-status {"status":"ready"}')" ]] && problem "status was ready while the sidecar hung"
  app_alive || problem "the application ended while the sidecar hung"
  m=$(mark)
  kill -CONT "$pid"
  t0=$(now_us)
  if wait_for 10 probed_since "$m" 'sidecar-status {"status":"ready"}' && sidecar_serving; then
    note "SIGCONT -> ready after $(ms_since "$t0") ms"
  else
    problem "not ready within 10 s of SIGCONT"
  fi
  [[ "$(sidecar_pid)" == "$pid" ]] && note "the same child throughout" || problem "the sidecar was replaced"
}

# Runs the application on the garbage sidecar: a quiet (loading) start, then $1 for 15 s.
sidecar_fault() {
  local fault=$1
  CHATGPT=standin WINDOW=1 STAGED=1
  rm -rf "$tree/share/nimbusward-desktop/sidecar"
  mkdir -p "$tree/share/nimbusward-desktop/sidecar"
  cp "$here/garbage-sidecar.mjs" "$tree/share/nimbusward-desktop/sidecar/server.mjs"
  export FAULT_SIDECAR_MODE="$work/sidecar-mode" FAULT_SIDECAR_REQUESTS="$work/sidecar-requests"
  echo quiet >"$FAULT_SIDECAR_MODE"
  : >"$FAULT_SIDECAR_REQUESTS"
  launch
  wait_for 30 probed_since 0 'sidecar-status {"status":"loadingModel"}' ||
    { problem "the quiet start never showed loadingModel"; return; }
  # ChatGPT up with its port, so that the probes ask /cdp-status too.
  wait_for 30 probed_since 0 '"cdpReady":true' || problem "ChatGPT never had its port"
  sleep 2
  local pid spawns m rss0 rss peak=0 t0
  pid=$(sidecar_pid) spawns=$(log_count "spawning sidecar:") m=$(mark) rss0=$(rss_kb)
  echo "$fault" >"$FAULT_SIDECAR_MODE"
  t0=$(now_us)
  local phase_ms=$((${FAULT_SECONDS:-15} * 1000)) rss_half=""
  while (($(ms_since "$t0") < phase_ms)); do
    rss=$(rss_kb)
    ((rss > peak)) && peak=$rss
    [[ -z "$rss_half" ]] && (($(ms_since "$t0") >= phase_ms / 2)) && rss_half=$rss
    sleep 0.5
  done
  local during hwm health cdp forms
  during=$(probe_since "$m" sidecar-status | sed 's/.*sidecar-status //' | sort -u | tr '\n' ' ')
  hwm=$(hwm_kb)
  health=$(grep -c "^$fault /health " "$FAULT_SIDECAR_REQUESTS" || true)
  cdp=$(grep -c "^$fault /cdp-status " "$FAULT_SIDECAR_REQUESTS" || true)
  forms=$(grep "^$fault " "$FAULT_SIDECAR_REQUESTS" | cut -d' ' -f3 | sort -u | wc -l)
  echo quiet >"$FAULT_SIDECAR_MODE"
  local m2
  m2=$(mark)
  wait_for 10 probed_since "$m2" 'sidecar-status {"status":"loadingModel"}' ||
    problem "no loadingModel within 10 s of the quiet answers (after line $m2 of $(mark)): $(probe_since 0 sidecar-status | tail -n1 | cut -c1-200)"
  sleep 3
  local rss1
  rss1=$(rss_kb)
  note "statuses seen: ${during:-none}"
  note "answers: /health $health, /cdp-status $cdp ($forms kinds)"
  note "VmRSS before $((rss0 / 1024)) MB, halfway $((rss_half / 1024)) MB, highest $((peak / 1024)) MB (VmHWM $((hwm / 1024)) MB), after $((rss1 / 1024)) MB"
  [[ "$during" == *'"ready"'* ]] && problem "status was ready on a $fault sidecar"
  [[ "$during" == *'"starting"'* ]] || problem "status never went to starting"
  ((health >= 5 && cdp >= 1)) || problem "too few answers given ($health /health, $cdp /cdp-status)"
  ((rss1 - rss0 <= 64 * 1024)) || problem "resident memory grew by $(((rss1 - rss0) / 1024)) MB"
  app_alive || problem "the application ended"
  [[ "$(sidecar_pid)" == "$pid" && $(log_count "spawning sidecar:") == "$spawns" ]] || problem "the sidecar was replaced"
}
case_garbage-sidecar() { sidecar_fault garbage; }
case_nested-sidecar() { sidecar_fault nested; }
case_huge-sidecar() { sidecar_fault huge; }

case_lock-held() {
  CHATGPT=none
  local lock="$settings_file.lock" warning
  mkdir -p "$lock"
  helper bash -c "while :; do touch '$lock'; sleep 1; done"
  local toucher=$last_helper
  warning="$lock is busy; saving settings without it"
  launch
  wait_for 10 test -s "$settings_file"
  local saved_ms
  saved_ms=$(ms_since "$launched")
  if wait_for 5 log_has "nimbusward_desktop_lib::settings: $warning"; then note "$(log_line "$warning")"
  else problem "no warning \"$warning\""; fi
  if valid_settings "$settings_file"; then
    note "defaults saved ${saved_ms} ms after start, the nine keys in order, mode $(file_mode "$settings_file")"
  else
    problem "settings.json after the give-up: $(head -c 200 "$settings_file" 2>/dev/null || echo missing)"
  fi
  ((saved_ms >= 2000)) || problem "saved after $saved_ms ms: the lock was not waited for"
  [[ "$(file_mode "$settings_file")" == 600 ]] || problem "mode $(file_mode "$settings_file")"
  wait_for 10 our_sidecar_ready || problem "the sidecar never got ready"
  local warnings
  warnings=$(log_count "$warning")
  ((warnings == 1)) || problem "$warnings busy warnings"
  [[ -d "$lock" ]] && note "the held lock left in place" || problem "the application removed a lock it did not hold"
  end_helper "$toucher"
}

case_read-only-config() {
  CHATGPT=none WINDOW=1
  local source="$work/read-only-config"
  mkdir -p "$source" "$config_dir"
  write_settings "$source/settings.json"
  cp "$source/settings.json" "$work/settings-before"
  mount --bind "$source" "$config_dir" && mounts+=("$config_dir")
  mount -o remount,bind,ro "$config_dir"
  if touch "$config_dir/write-test" 2>/dev/null; then problem "the folder is writable"; return; fi
  probe_steps '[{"afterMs": 3000, "command": "set_review", "args": {"enabled": true}},
                {"afterMs": 4500, "command": "get_state"}]'
  launch
  wait_for 30 our_sidecar_ready && note "sidecar ready" || problem "the sidecar never got ready"
  if wait_for 30 probed_since 0 "get_state replied"; then
    note "$(probe_since 0 "set_review replied" | sed "s/.*state-probe: //")"
    local settings
    settings=$(probe_since 0 "get_state replied" | sed 's/.*get_state replied //' | jq -c '.settings' 2>/dev/null)
    note "in memory: $settings"
    [[ "$(jq -r '.review' <<<"$settings")" == true && "$(jq -r '.totalRedacted' <<<"$settings")" == 7 ]] ||
      problem "the application's settings lost the change or the totals: $settings"
  else
    problem "the commands never replied"
  fi
  cmp -s "$config_dir/settings.json" "$work/settings-before" && note "settings.json unchanged" ||
    problem "settings.json changed on a read-only mount"
  # The lost write leaves one kind of trace: the store's "settings not saved: …" line
  # in the log (the caller still gets its settings; nothing else is said).
  local said others
  said=$(grep -F 'nimbusward_desktop_lib::settings:' "$work/app.log" || true)
  others=$(grep -vF 'settings not saved: ' <<<"$said" || true)
  [[ -n "$said" ]] && note "logged: $(head -n1 <<<"$said" | sed 's/.*settings: //')" ||
    problem "the failed write left no log line"
  [[ -z "$others" ]] || problem "logged: $(head -n1 <<<"$others" | cut -d' ' -f2-)"
  app_alive || problem "the application ended"
}

case_full-disk() {
  CHATGPT=none WINDOW=1
  mkdir -p "$config_dir"
  mount -t tmpfs -o size=64k,mode=0700 nimbusward-full "$config_dir" && mounts+=("$config_dir")
  write_settings "$settings_file"
  cp "$settings_file" "$work/settings-before"
  write_settings "$work/settings-expected" true
  dd if=/dev/zero of="$config_dir/filler" bs=4096 status=none 2>/dev/null || true
  if (echo full >"$config_dir/write-test") 2>/dev/null; then problem "the disk is not full"; return; fi
  rm -f "$config_dir/write-test"
  note "$(df --output=avail -B1 "$config_dir" | tail -n1 | tr -d ' ') bytes free"
  probe_steps '[{"afterMs": 3000, "command": "set_review", "args": {"enabled": true}},
                {"afterMs": 4500, "command": "get_state"}]'
  launch
  if wait_for 30 probed_since 0 "get_state replied"; then
    note "$(probe_since 0 "set_review replied" | sed "s/.*state-probe: //")"
  else
    problem "the commands never replied"
  fi
  if cmp -s "$settings_file" "$work/settings-before"; then
    note "settings.json parses, old content"
  elif cmp -s "$settings_file" "$work/settings-expected"; then
    note "settings.json parses, new content (written in place after the temporary file failed)"
  else
    problem "settings.json after the failed write: $(head -c 200 "$settings_file" | tr '\n' ' ')"
  fi
  [[ "$(file_mode "$settings_file")" == 600 ]] || problem "settings.json has mode $(file_mode "$settings_file")"
  local left
  left=$(cd "$config_dir" && ls -A | grep -v -x -e settings.json -e filler | tr '\n' ' ')
  [[ -z "$left" ]] && note "no temporary file or lock left" || problem "left in the folder: $left"
  app_alive || problem "the application ended"
}

secrets() {  # method, arguments: a call to the session's Secret Service
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method "org.freedesktop.Secret.Service.$1" "${@:2}"
}
default_collection() { secrets ReadAlias default | sed -E "s/.*'(.*)'.*/\1/"; }
collection_locked() {
  gdbus call --session --dest org.freedesktop.secrets --object-path "$(default_collection)" \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked | grep -q true
}
# Unlocking needs the keyring's password (as the session gave it, with the newline of
# its here-string) sent in a session of the same connection.
unlock_collection() {
  /usr/bin/python3 - "$(default_collection)" <<'EOF'
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(path, interface, method, args, reply):
    return bus.call_sync('org.freedesktop.secrets', path, interface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 5000, None)
service = '/org/freedesktop/secrets'
_, session = call(service, 'org.freedesktop.Secret.Service', 'OpenSession',
                  GLib.Variant('(sv)', ('plain', GLib.Variant('s', ''))), '(vo)').unpack()
secret = (session, b'', b'nimbusward-test-session\n', 'text/plain')
call(service, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface', 'UnlockWithMasterPassword',
     GLib.Variant('(o(oayays))', (sys.argv[1], secret)), '()')
EOF
}

case_locked-keyring() {
  CHATGPT=none
  secrets Lock "['$(default_collection)']" >/dev/null
  collection_locked || { problem "the default collection did not lock"; return; }
  launch
  local expected="no storage key yet, remember choices will not be saved until it is ready: keychain interaction required"
  if wait_for 15 log_has "$expected"; then note "$(log_line "$expected")"; else problem "no line \"$expected\""; fi
  if wait_for 30 our_sidecar_ready; then
    local pid
    pid=$(sidecar_pid)
    if tr '\0' '\n' <"/proc/$pid/environ" | grep -q '^NIMBUSWARD_KEY_STDIN='; then
      problem "the sidecar was given a key"
    else
      note "sidecar $pid ready without a key"
    fi
  else
    problem "the sidecar never got ready"
  fi
  sleep 2
  local prompt
  prompt=$(grep -E 'keychain prompt did not yield|storage key is ready' "$work/app.log" | head -n1 | cut -d' ' -f4- || true)
  note "prompt thread: ${prompt:-still waiting for the user}"
  app_alive || problem "the application ended"
}

# The sidecar cannot be started: set-up says why, every pass says it again, nothing
# is spawned and the application stays up. `$1` is how the error begins.
expect_start_failure() {
  local start="sidecar start failed: $1" respawn="sidecar respawn failed: $1"
  if wait_for 10 log_has "$start"; then note "$(log_line "$start")"; else problem "no line \"$start…\""; fi
  respawned() { (($(log_count "$respawn") >= 3)); }
  if wait_for 15 respawned; then note "\"$respawn…\" x$(log_count "$respawn") in $(ms_since "$launched") ms"
  else problem "\"$respawn…\" logged $(log_count "$respawn") times"; fi
  ! log_has "spawning sidecar:" || problem "a sidecar was spawned: $(log_line "spawning sidecar:")"
  app_alive && note "application up" || problem "the application ended (see the log)"
}

case_no-node() {
  CHATGPT=none STAGED=1
  local sidecar="$tree/share/nimbusward-desktop/sidecar" entry
  rm -rf "$sidecar"
  mkdir -p "$sidecar"
  for entry in "$root/build/share/nimbusward-desktop/sidecar"/*; do
    [[ "$(basename "$entry")" == runtime ]] || ln -s "$entry" "$sidecar/"
  done
  # Every `node` the application could find is the null device in its namespace.
  wrap=(unshare --mount --propagation private sh -c '
    for f in /usr/local/bin/node /usr/bin/node $(IFS=:; for d in $PATH; do echo "$d/node"; done); do
      if [ -f "$f" ]; then mount --bind /dev/null "$f" || exit 97; fi
    done
    exec "$@"' sh)
  launch
  expect_start_failure "could not find a \`node\` executable"
}

case_no-sidecar-dir() {
  CHATGPT=none STAGED=1
  rm -rf "$tree/share/nimbusward-desktop/sidecar"
  # Without a bundled folder the application falls back to the source tree's, fixed
  # when it was built; an installed copy has none, so it is an empty folder here.
  local fallback="$root/sidecar"
  wrap=(unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=4k,ro nimbusward-empty "$0" || exit 97
    exec "$@"' "$fallback")
  launch
  expect_start_failure "sidecar entry not found at "
}

# ---- Run ------------------------------------------------------------------------------

failed=0
t_run=$SECONDS
: >"$work/all.log"
for name in "${cases[@]}"; do
  notes=() problems=() wrap=()
  CHATGPT=none WINDOW=0 STAGED=0
  rm -rf "$config_dir"
  probe_steps
  t_case=$SECONDS
  if wait_for 10 ports_free; then
    "case_$name" || true  # a case that stops early has said why
  else
    problem "ports in use before the case: $(ss -Hltnp '( sport = :8787 or sport = :9222 )' | tr -s ' ' | tr '\n' ' ')"
  fi
  if [[ -n "$app" ]]; then
    app_alive || problem "the application had ended before SIGTERM"
    stop_app || true  # with no sidecar to list, its pgrep fails
    note "SIGTERM: exit $app_status, $leftovers left running"
    ((app_status == 0)) || problem "exit status $app_status after SIGTERM"
    ((leftovers == 0)) || problem "$leftovers sidecar or ChatGPT process(es) left after SIGTERM"
  fi
  for pid in "${helpers[@]}"; do end_helper "$pid"; done
  helpers=()
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" || problem "could not unmount ${mounts[i]}"; done
  mounts=()
  if [[ "$name" == locked-keyring ]] && ! unlock_collection >/dev/null 2>&1; then
    problem "the keyring could not be unlocked again"
  fi
  if [[ -s "$work/app.log" ]]; then
    { echo "===== $name"; cat "$work/app.log"; } >>"$work/all.log"
  fi
  verdict=PASS
  ((${#problems[@]})) && { verdict=FAIL; failed=1; }
  summary=$(IFS=';'; echo "${problems[*]/#/ PROBLEM: }${problems[*]:+;}${notes[*]/#/ }")
  printf '%-19s %s %3ss %s\n' "$name" "$verdict" "$((SECONDS - t_case))" "${summary# }"
done
echo "$(( ${#cases[@]} )) case(s) in $((SECONDS - t_run)) s; log: /tmp/nimbusward-$(basename "$0" .sh).log"
exit "$failed"
