#!/usr/bin/env bash
# Proportional memory (PSS) of the program and every process it started (WebKit's web and network
# processes), walked recursively: idle in the tray, with the popover open, and after closing it.
# Usage: bench/shell_memory.sh [build-dir]   (needs Xvfb, trayer, xdotool, dbus-run-session)
set -euo pipefail
build="${1:-build}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
descendants() {
  local parent=$1 child
  for child in $(ps -o pid= --ppid "$parent"); do echo "$child"; descendants "$child"; done
}
report() {
  local label=$1 app=$2 total=0 pid line=""
  local own; own=$(pss_kb "$app")
  total=$own
  for pid in $(descendants "$app"); do
    local kb; kb=$(pss_kb "$pid")
    total=$((total + kb))
    line+=" $(cat /proc/$pid/comm 2>/dev/null)=$((kb / 1024))MB"
  done
  printf '%-22s app %4d MB   app+children %4d MB  (%s )\n' "$label" $((own / 1024)) $((total / 1024)) "$line"
}

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 30 >/dev/null 2>&1 &
sleep 1
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
NO_AT_BRIDGE=1 ZOLVIK_SERVER=http://127.0.0.1:9 dbus-run-session -- "$build/src/zolvik" >"$work/app.log" 2>&1 &
for _ in $(seq 100); do app=$(pgrep -n -x zolvik || true); [ -n "$app" ] && break; sleep 0.1; done
sleep 4
report "idle, no window" "$app"
icon=$(for w in $(xdotool search --name '^Zolvik$'); do
  xwininfo -id "$w" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /Width:/ {w=$NF} /Height:/ {h=$NF} END {if (w < 100 && w > 10) print x + int(w / 2), y + int(h / 2)}'; done | head -1 || true)
xdotool mousemove $icon click 1
sleep 4
report "popover open" "$app"
xdotool mousemove $icon click 1
sleep 2
report "popover hidden" "$app"
