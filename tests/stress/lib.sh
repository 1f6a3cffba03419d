# Shared by the stress and measurement scripts of this folder; sourced, never run.
# A script calls `stress_begin "$@"` first: that re-runs it inside a private desktop
# session (scripts/with-test-session.sh, so HOME and the XDG folders are throw-away),
# takes /tmp/nimbusward-stress.lock for the whole run (the end-to-end tests take it
# too: only one user of ports 8787 and 9222 at a time) and makes a work folder.
# ChatGPT is the test stand-in (CHATGPT=standin) or absent (CHATGPT=none): never a
# real browser.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
binary="$root/build/bin/nimbusward-desktop"
bundle="$root/build/tests/fixtures/ChatGPT.app"
standin="$bundle/Contents/MacOS/ChatGPT"
sidecar_port=8787
health_url=http://127.0.0.1:$sidecar_port

stress_begin() {
  if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
    NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$@"
  fi
  [[ -x "$binary" && -x "$standin" ]] || { echo "no build: $binary and $standin are needed" >&2; exit 2; }
  exec {stress_lock}>/tmp/nimbusward-stress.lock
  if ! flock -n "$stress_lock"; then
    echo "waiting for /tmp/nimbusward-stress.lock (another stress run or the end-to-end tests)" >&2
    flock "$stress_lock"
  fi
  work=$(mktemp -d /tmp/nimbusward-stress-XXXXXX)
  export XDG_DATA_HOME="$HOME/.local/share"
  profile="$XDG_DATA_HOME/nimbusward-desktop/chatgpt-profile"
  # Only the processes of this run's profile: the pattern the application uses itself.
  chatgpt_pattern="[-]-user-data-dir=$profile( |\$)"
  app=""
  trap stress_cleanup EXIT
  # Interrupted runs clean up too: the EXIT trap only runs for a signal bash handles.
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Starts the application in the background (window hidden) with its log in $work/app.log.
start_app() {
  if [[ "${CHATGPT:-standin}" == standin ]]; then
    export NIMBUSWARD_BROWSER="$standin" NIMBUSWARD_CHATGPT_URL="app://-/index.html"
  else
    export NIMBUSWARD_BROWSER=nimbusward-no-such-browser
  fi
  # The lock stays with this script: a process it starts does not hold it too.
  NIMBUSWARD_LOG=${NIMBUSWARD_LOG:-info} setsid "$binary" --background >"$work/app.log" 2>&1 {stress_lock}>&- &
  app=$!
}

# Live processes only: a zombie waits for its parent and runs nothing.
alive() { pgrep -r R,S,D,T,t,I "$@" || true; }
sidecar_pid() { alive -P "$app" -f 'sidecar/server\.mjs' | head -n1; }
chatgpt_pids() { alive -f "$chatgpt_pattern"; }
now_us() { echo "${EPOCHREALTIME/./}"; }

# The sidecar answers the application alone: a request without the access token it was
# handed on standard input gets 401, so nobody else can read its /health or
# /cdp-status. It is watched from outside instead: the process and socket tables, its
# HTTP status, and the application's log, which the sidecar's own output is part of.

# The HTTP status of GET $1 on the sidecar's port ("000": nothing answered in time).
health_status() { curl -s -m 0.5 -o /dev/null -w '%{http_code}' "$health_url${1:-/health}" || true; }
# Something answers HTTP on the port (a 401 is an answer too).
answers_health() { [[ $(health_status) != 000 ]]; }
# The processes listening on the sidecar's port.
port_listeners() { ss -Hltnp "sport = :$sidecar_port" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u; }
# Our current child, and nothing else, listens on the port, and it refuses a request
# without the token (a 200 would be a sidecar open to every local program).
sidecar_serving() {
  local pid
  pid=$(sidecar_pid)
  [[ -n "$pid" && "$(port_listeners)" == "$pid" && $(health_status) == 401 ]]
}
# The log's lines since the current child was spawned, newest first (read from the
# end, so a long log costs no more than its last child's part).
# Either end may stop early (SIGPIPE): not a failure of the pipelines it feeds.
since_spawn() { { tac "$work/app.log" 2>/dev/null || true; } | { sed '/spawning sidecar:/q' || true; }; }
# Serving, and the child has logged no error: what keeps a sidecar from being ready
# (a settings file or policy it cannot read) is logged at that level. A case with a
# fault that is logged as an error but leaves it ready (a settings file it cannot
# write) reads the application's own view of the status instead.
sidecar_ready() { sidecar_serving && [[ $(since_spawn | grep -c ' ERROR nimbusward_sidecar: ' || true) == 0 ]]; }
# The current child attached to ChatGPT's page and has not lost it since: its last
# attach or detach line is an attach. (The application asks a sidecar to attach only
# once its /health says ready.)
sidecar_attached() {
  [[ -n "$(sidecar_pid)" ]] || return 1
  local last
  last=$(since_spawn | grep -m1 -E "attached to ChatGPT's page |ChatGPT's page is no longer attached" || true)
  [[ "$last" == *"attached to ChatGPT's page "* ]]
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit_us=$(($1 * 1000000)) start=${EPOCHREALTIME/./}
  shift
  until "$@"; do
    (( ${EPOCHREALTIME/./} - start > limit_us )) && return 1
    sleep 0.01
  done
}

# Gone, or a zombie its parent has not reaped yet.
is_dead() { [[ ! -e /proc/$1 || $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

# Epoch milliseconds of the last line of the application's log that holds $1.
log_ms() {
  local stamp
  stamp=$(grep -F "$1" "$work/app.log" | tail -n1 | cut -d' ' -f1)
  date -d "${stamp/T/ }" +%s%3N
}

# SIGKILLs the sidecar and prints the milliseconds until a new child answers /health
# (any HTTP status: without the token it is a 401)
# and until the log's "spawning sidecar" line (the application's own part; the rest
# is node starting), or "stuck" after $1 seconds (default 30).
respawn_once() {
  local old new t0
  old=$(sidecar_pid)
  [[ -n "$old" ]] || { echo "no-sidecar"; return; }
  t0=$(now_us)
  kill -KILL "$old"
  wait_for 5 is_dead "$old" || { echo "undead"; return; }
  new_child_answers() { new=$(sidecar_pid); [[ -n "$new" && "$new" != "$old" ]] && answers_health; }
  if wait_for "${1:-30}" new_child_answers; then
    echo $((($(now_us) - t0) / 1000)) $(($(log_ms "spawning sidecar:") - t0 / 1000))
  else
    echo "stuck"
  fi
}

# The floor of a respawn: the milliseconds from starting the sidecar by hand (same
# node, same entry, on port 8788 with a copy of the settings, handed an access token on
# standard input as the application does) to its first /health answer (the 401 of a
# request without the token), measured beside the application's respawns in the same run.
node_start_once() {
  local dir="$root/build/share/nimbusward-desktop/sidecar" t0 pid ms=stuck token
  cp "$XDG_CONFIG_HOME"/*/settings.json "$work/floor-settings.json" 2>/dev/null || echo '{}' >"$work/floor-settings.json"
  token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  t0=$(now_us)
  (cd "$dir" && RAMPART_HOST=127.0.0.1 RAMPART_PORT=8788 NIMBUSWARD_SETTINGS="$work/floor-settings.json" \
    NIMBUSWARD_TOKEN_STDIN=1 exec node server.mjs >/dev/null 2>&1 <<<"$token" {stress_lock}>&-) &
  pid=$!
  floor_answers() { [[ $(curl -s -m 0.5 -o /dev/null -w '%{http_code}' http://127.0.0.1:8788/health) != 000 ]]; }
  wait_for 30 floor_answers && ms=$((($(now_us) - t0) / 1000))
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$ms"
}

# Open descriptors, threads and zombie children of the application: the lowest of a
# few samples over about 4 s, so that a tool run or a request in flight is not counted.
app_counts() {
  local fds threads zombies best_fds=999999 best_threads=999999 best_zombies=999999
  for _ in $(seq 12); do
    fds=$(ls "/proc/$app/fd" | wc -l)
    threads=$(ls "/proc/$app/task" | wc -l)
    zombies=$(ps -o stat= --ppid "$app" | grep -c '^Z' || true)
    ((fds < best_fds)) && best_fds=$fds
    ((threads < best_threads)) && best_threads=$threads
    ((zombies < best_zombies)) && best_zombies=$zombies
    sleep 0.33
  done
  echo "$best_fds $best_threads $best_zombies"
}

# "p50 p99 max n" of the numbers on standard input (nearest rank).
percentiles() {
  sort -n | awk '{v[NR] = $1} END {
    if (NR == 0) { print "- - - 0"; exit }
    p50 = int(NR * 0.50); if (p50 < NR * 0.50) p50++
    p99 = int(NR * 0.99); if (p99 < NR * 0.99) p99++
    print v[p50], v[p99], v[NR], NR }'
}

# Ends the application with SIGTERM, as a session logout would, and counts what it
# left behind: sets `leftovers` (ChatGPT and sidecar processes still alive) and
# `app_status` (its exit status).
stop_app() {
  leftovers=0 app_status=0
  [[ -n "$app" ]] || return 0
  local sidecars
  sidecars=$( (pgrep -P "$app" -f 'sidecar/server\.mjs' || true) | tr '\n' ' ')
  kill -TERM "$app" 2>/dev/null || true
  wait "$app" || app_status=$?
  local pid
  for _ in $(seq 50); do
    [[ -z "$(chatgpt_pids)" ]] && break
    sleep 0.1
  done
  for pid in $sidecars $(chatgpt_pids); do
    is_dead "$pid" || { leftovers=$((leftovers + 1)); kill -KILL "$pid" 2>/dev/null || true; }
  done
  app=""
}

stress_cleanup() {
  if [[ -n "$app" ]]; then
    pkill -KILL -P "$app" 2>/dev/null || true
    kill -KILL "$app" 2>/dev/null || true
  fi
  pkill -KILL -f "$chatgpt_pattern" 2>/dev/null || true
  if [[ -s "$work/app.log" ]]; then cp "$work/app.log" "/tmp/nimbusward-$(basename "$0" .sh).log"; fi
  rm -rf "$work"
}
