#!/usr/bin/env bash
# Smoke test of the road of a new task through the real tasklore program on
# the real engine, driven by xdotool under the X server CTest gives it: the
# window is placed by a prepared "Form1" section; "Neue Aufgabe" is clicked,
# the subject typed in place (F2), the program closed with "Beenden" and
# started again (and closed again); then the task must be listed with its
# subject, created today and due today + 1 ("DaysUDue" by default).
# Arguments: the tasklore program, the real-engine test program (its
# SmokeChild tests print the button positions and check the list).
set -u
program="$1"
tests="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data"
data="$XDG_DATA_HOME/pelk/pelk.tasklore"
mkdir -p "$data"
printf '[Form1]\nLeft=20\nTop=20\nRight=1220\nBottom=820\nMaximized=0\n' > "$data/tasklore.ini"
subject="Zaun streichen"

# The button positions, from the same window built by the test program on
# a copy of the settings.
cp -r "$home/data" "$home/layout"
positions="$(XDG_DATA_HOME="$home/layout" TASKLORE_SMOKE_LAYOUT=1 "$tests" --gtest_filter=SmokeChild.PrintsTheButtonPositions 2>&1)"
read -r _ _ neu_x neu_y <<< "$(echo "$positions" | grep '^SMOKE neu ')"
read -r _ _ end_x end_y <<< "$(echo "$positions" | grep '^SMOKE beenden ')"
[ -n "${neu_x:-}" ] && [ -n "${end_x:-}" ] || { echo "no button positions"; echo "$positions"; exit 1; }

window_id() {
  xdotool search --name '^Pelk TaskLore$' 2>/dev/null | head -n 1
}

# Starts the program and waits for its window; sets pid and wid.
start() {
  "$program" &
  pid=$!
  wid=""
  for _ in $(seq 1 300); do
    wid="$(window_id)"
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$wid" ] || { echo "run $1: no main window"; kill -KILL "$pid" 2>/dev/null; exit 1; }
  sleep 0.5
}

click() {
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  sleep 0.3
}

# Closes with "Beenden" and waits for the program's end.
finish() {
  click "$end_x" "$end_y"
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "run $1: \"Beenden\" did not end the program"
    kill -KILL "$pid"
    exit 1
  fi
  wait "$pid"
  local rc=$?
  [ "$rc" -eq 0 ] || { echo "run $1: tasklore exited with $rc"; exit 1; }
}

start 1
xdotool windowfocus --sync "$wid" 2>/dev/null || true
click "$neu_x" "$neu_y"
xdotool key --window "$wid" F2
sleep 0.3
xdotool type --window "$wid" --delay 20 "$subject"
xdotool key --window "$wid" Return
sleep 0.3
xdotool key --window "$wid" Escape
sleep 0.3
finish 1

start 2
finish 2

TASKLORE_SMOKE_SUBJECT="$subject" "$tests" --gtest_filter=SmokeChild.ListsTheTypedTask || exit 1
echo "tasklore task smoke test passed"
