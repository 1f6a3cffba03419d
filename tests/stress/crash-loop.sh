#!/usr/bin/env bash
# Sidecar crash loop: with the application running in the background, SIGKILLs its
# sidecar ROUNDS times, each time waiting for a new child to answer /health.
# Compares the application's open descriptors, threads and zombie children before
# and after (taken after a few warm-up rounds and 20 s, so that pools that grow once
# are not taken for leaks; more after than before fails, fewer is listed). Reports
# the respawn time (goal: p99 <= 1.3 s) beside its floor, the sidecar started by hand
# on port 8788 every tenth round (node's own start-up, which a loaded machine
# stretches), and the application's own part: SIGKILL -> the log's "spawning
# sidecar" line. Fails on a respawn that never comes, on a count that grew, on a
# missed goal, and on a ChatGPT or sidecar left running after the application's
# SIGTERM.
#
#   tests/stress/crash-loop.sh [ROUNDS=1000]      CHATGPT=standin (default) | none
set -euo pipefail
source "$(dirname "$0")/lib.sh"
stress_begin "$@"
rounds=${1:-1000}
warmup=3
goal_ms=1300

start_app
wait_for 30 answers_health || { echo "the sidecar never answered /health" >&2; exit 1; }
if [[ "${CHATGPT:-standin}" == standin ]]; then
  wait_for 30 sidecar_attached || { echo "the sidecar never attached to ChatGPT" >&2; exit 1; }
fi
for _ in $(seq "$warmup"); do respawn_once >/dev/null; done
sleep 20  # start-up's last work (the web view's helpers, ChatGPT's first launch) ends
read -r fds0 threads0 zombies0 < <(app_counts)
ls -l "/proc/$app/fd" | awk '{print $NF}' | sort >"$work/fds-before"
cat /proc/"$app"/task/*/comm | sort >"$work/threads-before"

: >"$work/ms"
: >"$work/floor-ms"
: >"$work/spawn-ms"
failures=0
for round in $(seq "$rounds"); do
  ms=$(respawn_once 30)
  if [[ "$ms" =~ ^[0-9]+\ -?[0-9]+$ ]]; then
    echo "${ms% *}" >>"$work/ms"
    echo "${ms#* }" >>"$work/spawn-ms"
  else
    failures=$((failures + 1))
    echo "round $round: $ms (see $work/app.log)"
    [[ "$ms" == stuck ]] && break
  fi
  ((round % 10 == 1)) && node_start_once >>"$work/floor-ms"
  if ((round % 100 == 0)); then
    echo "round $round: $(percentiles <"$work/ms" | awk '{print "p50 " $1 " ms, p99 " $2 " ms"}');" \
      "descriptors $(ls "/proc/$app/fd" | wc -l), threads $(ls "/proc/$app/task" | wc -l)"
  fi
done

read -r fds1 threads1 zombies1 < <(app_counts)
ls -l "/proc/$app/fd" | awk '{print $NF}' | sort >"$work/fds-after"
cat /proc/"$app"/task/*/comm | sort >"$work/threads-after"
read -r p50 p99 max n < <(percentiles <"$work/ms")
read -r floor50 floor99 _ floors < <(grep -x '[0-9]*' "$work/floor-ms" | percentiles)
read -r spawn50 spawn99 _ _ < <(percentiles <"$work/spawn-ms")
exits=$(grep -c "sidecar exited" "$work/app.log" || true)
respawn_failed=$(grep -c "sidecar respawn failed" "$work/app.log" || true)
stop_app

printf '%-40s %10s %10s\n' "sidecar crash loop" before after
printf '%-40s %10s %10s\n' "open descriptors" "$fds0" "$fds1" "threads" "$threads0" "$threads1" \
  "zombie children" "$zombies0" "$zombies1"
printf '%-40s %10s\n' "rounds (respawned / asked)" "$n / $rounds" "respawn p50 (ms)" "$p50" \
  "respawn p99 (ms, goal <= $goal_ms)" "$p99" "respawn max (ms)" "$max" \
  "floor: sidecar by hand p50 / p99 (ms)" "$floor50 / $floor99 (n=$floors)" \
  "kill -> log \"spawning sidecar\" p50 / p99" "$spawn50 / $spawn99" \
  "log: \"sidecar exited\"" "$exits" "log: \"sidecar respawn failed\"" "$respawn_failed" \
  "left running after SIGTERM" "$leftovers" "exit status after SIGTERM" "$app_status"

changes() {  # what appeared (+) or went (-) between two sorted lists
  diff "$1" "$2" | grep '^[<>]' | sed 's/^</-/; s/^>/+/' | sort | uniq -c | head -20 || true
}
broken=0
# More after than before is a leak; fewer is start-up work that ended during the loop
# (the web view lets go of a helper process's connection some time after start-up).
((fds0 != fds1)) && { echo "descriptors:"; changes "$work/fds-before" "$work/fds-after"; }
((threads0 != threads1)) && { echo "threads, by name:"; changes "$work/threads-before" "$work/threads-after"; }
((fds1 > fds0 || threads1 > threads0 || zombies1 > zombies0)) && broken=1
((failures > 0 || leftovers > 0 || app_status != 0)) && broken=1
[[ "$p99" =~ ^[0-9]+$ ]] && ((p99 <= goal_ms)) || broken=1
exit "$broken"
