#!/usr/bin/env bash
# Reaction times of the supervision, TRIALS times each, with the ChatGPT stand-in:
#  (a) sidecar attached to ChatGPT SIGKILLed -> a new child answers /health (goal: p99
#      <= 1.3 s), beside its floor, the sidecar started by hand on port 8788 every
#      fifth trial, and SIGKILL -> the log's "spawning sidecar" line (the application's
#      own part);
#  (b) ChatGPT started by hand without the debug port -> relaunch begun (goal: p99 <=
#      3.5 s), read from the application's log line "forcing ChatGPT restart with
#      ..." (its DevTools on our pipe on Linux; with the loop's decision "ChatGPT is running
#      without NimbusWard attached — forcing relaunch" and the moment the new ChatGPT
#      with the port is running alongside). Each trial starts from an attached ChatGPT
#      that a supervision pass has seen attached (so no restart is settling), kills it
#      at a random moment of the loop's period and starts one by hand at once (when
#      the loop looks in between, it logs "ChatGPT exited before the restart - leaving
#      it closed" and relaunches on its next pass: that trial counts as it comes).
# Fails on a missed goal, a reaction that never came, or anything left running after
# the application's SIGTERM.
#
#   tests/stress/reaction-times.sh [TRIALS=100]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
stress_begin "$@"
trials=${1:-100}
export CHATGPT=standin
decision="ChatGPT is running without NimbusWard attached — forcing relaunch"
restart="forcing ChatGPT restart with "

start_app
wait_for 60 sidecar_attached || { echo "the sidecar never attached to ChatGPT" >&2; exit 1; }

# (a) the sidecar
: >"$work/a.ms"
: >"$work/floor.ms"
for trial in $(seq "$trials"); do
  # A sidecar that is protecting ChatGPT (it got the switches and attached), killed at
  # a random moment of the health loop's period.
  wait_for 60 sidecar_attached || { echo "trial $trial: the sidecar did not attach again within 60 s" >&2; exit 1; }
  sleep "0.$((RANDOM % 10))"
  respawn_once 30 >>"$work/a.ms"
  ((trial % 5 == 1)) && node_start_once >>"$work/floor.ms"
done

# (b) ChatGPT
count() { grep -cF "$1" "$work/app.log" || true; }
no_chatgpt() { [[ -z "$(chatgpt_pids)" ]]; }
with_port() { alive -a -f "$chatgpt_pattern" | grep -qE -- '--remote-debugging-(pipe|port=9222)'; }
: >"$work/decision.ms"
: >"$work/restart.ms"
: >"$work/port.ms"
missed=0
for trial in $(seq "$trials"); do
  if ! wait_for 60 sidecar_attached; then
    missed=$((missed + 1))
    echo "trial $trial: the sidecar did not attach to the relaunched ChatGPT within 60 s"
  fi
  # One supervision pass sees it attached and clears the relaunch bookkeeping; then a
  # moment at random within the loop's 3 s period, so the trials sample every phase.
  delay_ms=$((3500 + RANDOM % 3000))
  sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
  pkill -KILL -f "$chatgpt_pattern" || true
  wait_for 10 no_chatgpt
  decisions=$(count "$decision") restarts=$(count "$restart")
  t0=$(($(now_us) / 1000))
  setsid -f "$standin" "--user-data-dir=$profile" >/dev/null 2>&1 </dev/null {stress_lock}>&-
  restarted() { (($(count "$restart") > restarts)); }
  if wait_for 20 restarted; then
    echo $(($(log_ms "$restart") - t0)) >>"$work/restart.ms"
    (($(count "$decision") > decisions)) && echo $(($(log_ms "$decision") - t0)) >>"$work/decision.ms"
    wait_for 20 with_port && echo $((($(now_us) / 1000) - t0)) >>"$work/port.ms"
  else
    missed=$((missed + 1))
    echo "trial $trial: no relaunch within 20 s of ChatGPT started by hand (see the log)"
  fi
done
stop_app

row() {  # label file goal
  local p50 p99 max n
  read -r p50 p99 max n < <(grep -x '[0-9]*' "$2" | percentiles)
  printf '%-52s %7s %7s %7s %5s %7s\n' "$1" "$p50" "$p99" "$max" "$n" "$3"
  [[ "$3" == - || ("$p99" =~ ^[0-9]+$ && p99 -le $3) ]]
}
broken=0
printf '%-52s %7s %7s %7s %5s %7s\n' "reaction (ms)" p50 p99 max n goal
awk 'NF == 2 {print $1 > "'"$work/a-health.ms"'"; print $2 > "'"$work/a-spawn.ms"'"}' "$work/a.ms"
row "(a) sidecar killed -> new child answers /health" "$work/a-health.ms" 1300 || broken=1
row "    sidecar killed -> log: spawning sidecar" "$work/a-spawn.ms" - || true
row "    floor: sidecar started by hand -> /health" "$work/floor.ms" - || true
row "(b) ChatGPT by hand -> log: forcing relaunch" "$work/decision.ms" - || true
row "    ChatGPT by hand -> log: forcing ChatGPT restart" "$work/restart.ms" 3500 || broken=1
row "    ChatGPT by hand -> ChatGPT with the port runs" "$work/port.ms" - || true
bad_a=$(grep -vxc '[0-9]* [0-9-]*' "$work/a.ms" || true)
echo "sidecar respawns that failed: $bad_a; ChatGPT trials without a relaunch or attach: $missed"
echo "left running after SIGTERM: $leftovers; exit status after SIGTERM: $app_status"
((bad_a == 0 && missed == 0 && leftovers == 0 && app_status == 0)) || broken=1
exit "$broken"
