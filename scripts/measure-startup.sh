#!/usr/bin/env bash
# Start-up time and memory of the application against two floors the script builds:
# a bare GtkApplication holding one hidden window, and a bare 400x780 WebKit window
# with a small page. Memory is the resident size of the whole process tree (the
# program and every helper process it started), read
# 2 s after it is up (neither the sidecar it supervises nor ChatGPT's browser counts).
# Then the realistic start: in the background with a browser stand-in present, so the
# "Opening ChatGPT" notice shows; the tree is read 60 s after the notice appeared (it
# has closed by then) beside the same start's figure before the notice, with the WebKit
# web and network processes still in the tree.
# Usage: scripts/measure-startup.sh [runs] [realistic runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
notice_runs=${2:-3}

if [[ -z "${NIMBUSWARD_IN_TEST_SESSION:-}" ]]; then
  NIMBUSWARD_IN_TEST_SESSION=1 exec "$root/scripts/with-test-session.sh" "$0" "$runs" "$notice_runs"
fi
standin="$root/build/tests/fixtures/ChatGPT.app/Contents/MacOS/ChatGPT"

binary="$root/build/bin/nimbusward-desktop"
# Measured without ChatGPT: no browser, so nothing opens a ChatGPT window.
export NIMBUSWARD_BROWSER=nimbusward-no-such-browser
floors="$root/build/floor"
mkdir -p "$floors"
for floor in gtk_floor webkit_floor; do
  if [[ ! -x "$floors/$floor" || "$root/scripts/floor/$floor.c" -nt "$floors/$floor" ]]; then
    cc -O2 -o "$floors/$floor" "$root/scripts/floor/$floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  fi
done

# A process and all its descendants.
tree_pids() {
  local pids=("$1") next=("$1") kids
  while ((${#next[@]})); do
    kids=($(pgrep -d ' ' -P "$(IFS=,; echo "${next[*]}")" || true))
    pids+=("${kids[@]}")
    next=("${kids[@]}")
  done
  echo "${pids[@]}"
}
# Resident KiB of a process and all its descendants.
tree_rss_kib() {
  local pid total=0
  for pid in $(tree_pids "$1"); do
    # The sidecar and ChatGPT's browser are programs the application supervises, not
    # its helpers (the browser's own helpers carry its path too).
    { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q -e 'server\.mjs' -e 'ChatGPT\.app' && continue
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# How many WebKit web and network processes the tree holds.
tree_webkit() {
  local pid count=0
  for pid in $(tree_pids "$1"); do
    { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q 'WebKit\(Web\|Network\)Process' && count=$((count + 1))
  done
  echo "$count"
}
viewable() { xwininfo -name "$1" 2>/dev/null | grep -q IsViewable; }
tray_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "org.kde.StatusNotifierItem-$1-1" 2>/dev/null | grep -q true
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The whole session: the program and whatever it started (the sidecar, web processes).
stop() { kill -KILL -- "-$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Starts a program, waits until `ready` says so, reports "<ms to ready> <tree RSS KiB>".
measure() {
  local ready=$1; shift
  local config start app ms
  config=$(mktemp -d)
  start=$(now_ms)
  XDG_CONFIG_HOME="$config" setsid "$@" >/dev/null 2>&1 &
  app=$!
  # A program that dies or never gets there ends the measurement instead of hanging it.
  until $ready "$app"; do
    if ! kill -0 "$app" 2>/dev/null || (($(now_ms) - start > 60000)); then
      echo "measure-startup: $* never came up" >&2
      stop "$app"
      rm -rf "$config"
      exit 1
    fi
    sleep 0.005
  done
  ms=$(($(now_ms) - start))
  sleep 2
  echo "$ms $(tree_rss_kib "$app")"
  stop "$app"
  rm -rf "$config"
}

app_shown() { viewable 'NimbusWard Desktop'; }
notice_shown() { viewable NimbusWard; }
app_set_up() { tray_up "$1"; }
webkit_shown() { viewable floor-webkit; }
gtk_up() { kill -0 "$1"; }  # a window never shown has nothing on screen to wait for

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -A samples
for run in $(seq "$runs"); do
  read -r shown_ms shown_kib < <(measure app_shown "$binary")
  read -r _ hidden_kib < <(measure app_set_up "$binary" --background)
  read -r webkit_ms webkit_kib < <(measure webkit_shown "$floors/webkit_floor")
  read -r _ gtk_kib < <(measure gtk_up "$floors/gtk_floor")
  [[ -n $shown_kib && -n $hidden_kib && -n $webkit_kib && -n $gtk_kib ]] || exit 1
  echo "run $run: app shown ${shown_ms} ms ${shown_kib} KiB, app --background ${hidden_kib} KiB;" \
       "WebKit floor ${webkit_ms} ms ${webkit_kib} KiB; GTK floor ${gtk_kib} KiB"
  for key in shown_ms shown_kib hidden_kib webkit_ms webkit_kib gtk_kib; do samples[$key]+="${!key} "; done
done

m() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "medians over $runs runs:"
echo "  --background: $(($(m hidden_kib) / 1024)) MiB, $(ratio "$(m hidden_kib)" "$(m gtk_kib)") x the GTK floor ($(($(m gtk_kib) / 1024)) MiB; goal <= 1.2)"
echo "  shown:        $(($(m shown_kib) / 1024)) MiB, $(ratio "$(m shown_kib)" "$(m webkit_kib)") x the WebKit floor ($(($(m webkit_kib) / 1024)) MiB; goal <= 1.1)"
echo "  start-up to shown: $(m shown_ms) ms, $(ratio "$(m shown_ms)" "$(m webkit_ms)") x the WebKit floor ($(m webkit_ms) ms; goal <= 1.2)"

# The realistic start: before the notice (as soon as the tray is up; the notice follows
# ChatGPT's launch), then 60 s after it appeared.
# Prints "<KiB before> <KiB after> <WebKit processes after>".
measure_notice() {
  local config start app before after
  config=$(mktemp -d)
  start=$(now_ms)
  XDG_CONFIG_HOME="$config" NIMBUSWARD_BROWSER="$standin" NIMBUSWARD_CHATGPT_URL=app://-/index.html \
    setsid "$binary" --background >/dev/null 2>&1 &
  app=$!
  until tray_up "$app"; do
    if ! kill -0 "$app" 2>/dev/null || (($(now_ms) - start > 60000)); then
      echo "measure-startup: the realistic start never came up" >&2
      stop "$app"; rm -rf "$config"; exit 1
    fi
    sleep 0.005
  done
  before=$(tree_rss_kib "$app")
  until notice_shown; do
    if ! kill -0 "$app" 2>/dev/null || (($(now_ms) - start > 60000)); then
      echo "measure-startup: no \"Opening ChatGPT\" notice showed" >&2
      stop "$app"; rm -rf "$config"; exit 1
    fi
    sleep 0.05
  done
  sleep 60
  after=$(tree_rss_kib "$app")
  echo "$before $after $(tree_webkit "$app")"
  stop "$app"
  pkill -KILL -f "$standin" 2>/dev/null || true
  rm -rf "$config"
}

if ((notice_runs > 0)); then
  [[ -x "$standin" ]] || { echo "measure-startup: build the ChatGPT stand-in first ($standin)" >&2; exit 1; }
  for run in $(seq "$notice_runs"); do
    read -r before_kib after_kib left < <(measure_notice)
    [[ -n $before_kib && -n $after_kib ]] || exit 1
    echo "realistic run $run: in the tray before the notice ${before_kib} KiB, 60 s after it ${after_kib} KiB" \
         "($(ratio "$after_kib" "$before_kib") x), WebKit web/network processes left: $left"
    for key in before_kib after_kib left; do samples[$key]+="${!key} "; done
  done
  echo "medians over $notice_runs realistic starts:"
  echo "  in the tray 60 s after the notice: $(($(m after_kib) / 1024)) MiB, $(ratio "$(m after_kib)" "$(m before_kib)") x" \
       "the pre-notice figure ($(($(m before_kib) / 1024)) MiB; goal <= 1.3), WebKit processes left: $(m left) (goal 0)"
fi
