#!/usr/bin/env bash
# Steady state for SECONDS: the ChatGPT stand-in attached, the sidecar ready, the
# window hidden. Compares the application's own CPU time (utime + stime of its
# process, /proc/PID/stat) with its floor, the CPU time of the pgrep runs the
# supervision makes: the application finds pgrep through a logging wrapper on its
# PATH, and a replayer runs every logged command line again, with the real pgrep, as
# it appears, so floor and application share the machine's load (goal: at most 1.1 x
# the floor). Also counts the wake-ups of the process (voluntary and involuntary
# context switches of all its threads) against the passes of its two loops: the
# health loop (1 s) and the ChatGPT supervision (3 s, one "pgrep -x ChatGPTInstaller"
# per pass), and looks for a timer of its own: the process's wake-ups sampled every
# 100 ms for 30 s must leave quiet stretches of at least 500 ms between the loops'
# passes (a thread waking on a short timer of its own leaves none). Fails on a missed
# goal or on anything left running after SIGTERM.
#
#   tests/stress/steady-state.sh [SECONDS=300]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
stress_begin "$@"
seconds=${1:-300}
export CHATGPT=standin
goal=1.1
tick=$(getconf CLK_TCK)

mkdir "$work/bin"
cat >"$work/bin/pgrep" <<'EOF'
#!/bin/sh
{ printf '%s\037' "$PPID" "$@"; echo; } >>"$NW_PGREP_LOG"
exec /usr/bin/pgrep "$@"
EOF
chmod +x "$work/bin/pgrep"
export NW_PGREP_LOG="$work/pgrep.log"
: >"$NW_PGREP_LOG"
PATH="$work/bin:$PATH" start_app
wait_for 60 sidecar_attached || { echo "the sidecar never attached to ChatGPT" >&2; exit 1; }
wait_for 30 sidecar_ready || { echo "the sidecar never became ready" >&2; exit 1; }
sleep 10  # start-up's own work is over

# Fields 14 to 17 of /proc/PID/stat (after the name in parentheses): utime stime cutime cstime.
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13, $14 + $15}'; }
# "tid name wake-ups" of every thread of the application.
wakeups() {
  local task
  for task in /proc/"$app"/task/*; do
    awk -v tid="${task##*/}" '/^Name:/ {name = $2} /ctxt_switches/ {n += $2} END {print tid, name, n}' \
      "$task/status" 2>/dev/null || true
  done
}

mkfifo "$work/replay"
# The replayer runs the application's command lines (its own PID as their parent) and
# reports its children's CPU time when the log ends.
bash -c 'while IFS=$'"'\037'"' read -r -a run; do
           [[ "${run[0]}" == "$1" ]] && /usr/bin/pgrep "${run[@]:1}" >/dev/null
         done; times' replay "$app" <"$work/replay" >"$work/replayer.times" &
replayer=$!
tail -n0 -F "$NW_PGREP_LOG" 2>/dev/null >"$work/replay" &
tailer=$!
sleep 0.5
runs0=$(wc -l <"$NW_PGREP_LOG")
read -r own0 children0 < <(cpu "$app")
wakeups >"$work/wake0"
start_us=$(now_us)

sleep "$seconds"

read -r own1 children1 < <(cpu "$app")
wakeups >"$work/wake1"
elapsed=$(awk -v us=$(($(now_us) - start_us)) 'BEGIN {print us / 1e6}')
sleep 0.5
kill "$tailer"
wait "$replayer" || true
floor=$(tail -n1 "$work/replayer.times" | awk '{
  split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
tail -n +"$((runs0 + 1))" "$NW_PGREP_LOG" | awk -F '\037' -v app="$app" '$1 == app' >"$work/runs"
runs=$(wc -l <"$work/runs")
passes=$(grep -c 'ChatGPTInstalle' "$work/runs" || true)

# The longest stretch without a wake-up, in 100 ms samples over 30 s.
all_switches() { cat /proc/"$app"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }
previous=$(all_switches) quiet=0 longest_quiet=0 busy=0
for _ in $(seq 300); do
  sleep 0.1
  now=$(all_switches)
  if ((now == previous)); then
    quiet=$((quiet + 1))
    ((quiet > longest_quiet)) && longest_quiet=$quiet
  else
    quiet=0 busy=$((busy + 1))
  fi
  previous=$now
done
main=$app
stop_app

own=$(awk -v a="$own0" -v b="$own1" -v t="$tick" 'BEGIN {print (b - a) / t}')
children=$(awk -v a="$children0" -v b="$children1" -v t="$tick" 'BEGIN {print (b - a) / t}')
ratio=$(awk -v a="$own" -v f="$floor" 'BEGIN {printf "%.2f", (f > 0 ? a / f : 999)}')
# Threads that ended during the period take their counts with them.
join -a2 <(sort "$work/wake0") <(sort "$work/wake1") | awk -v app="$main" '{print ($1 == app ? "main" : $1), $2, (NF == 5 ? $5 - $3 : $3)}' \
  >"$work/wake"
total_wakeups=$(awk '{n += $3} END {print n + 0}' "$work/wake")
loop_passes=$(awk -v s="$elapsed" -v p="$passes" 'BEGIN {print int(s) + p}')

printf '%-54s %s\n' "steady state over ${elapsed} s" "" \
  "application's own CPU time (s)" "$own" \
  "floor: the same pgrep command lines replayed (s)" "$floor" \
  "ratio (goal <= $goal)" "$ratio" \
  "pgrep runs of the application / supervision passes" "$runs / $passes" \
  "application's children CPU time (pgrep and wrapper, s)" "$children" \
  "wake-ups of the process per second" "$(awk -v n="$total_wakeups" -v s="$elapsed" 'BEGIN {printf "%.1f", n / s}')" \
  "loop passes per second (health <= 1/s + supervision)" "$(awk -v n="$loop_passes" -v s="$elapsed" 'BEGIN {printf "%.2f", n / s}')" \
  "wake-ups per loop pass" "$(awk -v n="$total_wakeups" -v p="$loop_passes" 'BEGIN {printf "%.1f", n / p}')" \
  "100 ms samples with a wake-up, over 30 s" "$busy of 300" \
  "longest quiet stretch (ms, goal >= 500)" "$((longest_quiet * 100))" \
  "left running after SIGTERM / exit status" "$leftovers / $app_status"
echo "wake-ups per second of each thread that woke (main: the main thread):"
awk -v s="$elapsed" '$3 > 0 {printf "  %-8s %-18s %8.2f/s\n", $1, $2, $3 / s}' "$work/wake" | sort -k3 -rn
echo "pgrep command lines of the application:"
cut -d $'\037' -f2- "$work/runs" | tr '\037' ' ' | sort | uniq -c

awk -v r="$ratio" -v g="$goal" 'BEGIN {exit !(r <= g)}' && ((longest_quiet >= 5 && leftovers == 0 && app_status == 0))
