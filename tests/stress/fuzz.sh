#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer, each for SECONDS (default 600),
# in the AddressSanitizer + UndefinedBehaviorSanitizer build (scripts/test.sh
# --sanitize=address makes it). New inputs go to build-asan/fuzz-work/, never into the
# stored corpus; a crash leaves its input there and fails the run.
#
#   tests/stress/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
shift || true
build="$root/build-asan/tests"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(settings_file_fuzz probe_answers_fuzz sidecar_answer_fuzz bridge_message_fuzz json_bounds_fuzz)
fi
if [[ ! -x "$build/${targets[0]}" ]]; then
  echo "no fuzz build: run scripts/test.sh --sanitize=address first" >&2
  exit 2
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
printf '%-22s %8s %12s %10s %8s\n' target seconds runs exec/s corpus
for target in "${targets[@]}"; do
  work="$root/build-asan/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/crashes"
  cp -n "$root/tests/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
  log="$work/last-run.log"
  if ! "$build/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/crashes/" -print_final_stats=1 "$work/corpus" >"$log" 2>&1; then
    echo "$target: FAULT, see $log and $work/crashes/" >&2
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-22s %8s %12s %10s %8s\n' "$target" "$seconds" "${runs:-?}" "${rate:-?}" "$(ls "$work/corpus" | wc -l)"
done
exit $status
