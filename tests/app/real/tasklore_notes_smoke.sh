#!/usr/bin/env bash
# Smoke test of the notes through the real tasklore program on the real
# engine, driven by xdotool under the X server CTest gives it: on the
# "Notizen" page a group is made with "Neue Gruppe" (its name typed into the
# input box), a note with "Neu" (its title typed, then its text into the
# editor, which has the focus); the program is closed with "Beenden" while
# the note is still being edited, and started again; then the group must
# exist and "Allgemein" hold the note with its text.
# Arguments: the tasklore program, the real-engine test program (its
# SmokeChild tests print the positions and check the tables).
set -u
program="$1"
tests="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data"
data="$XDG_DATA_HOME/pelk/pelk.tasklore"
mkdir -p "$data"
printf '[Form1]\nLeft=20\nTop=20\nRight=1220\nBottom=820\nMaximized=0\n' > "$data/tasklore.ini"
group="Reisen"
title="Urlaub"
text="Koffer packen"

cp -r "$home/data" "$home/layout"
positions="$(XDG_DATA_HOME="$home/layout" TASKLORE_SMOKE_NOTES_LAYOUT=1 "$tests" --gtest_filter=SmokeChild.PrintsTheNotesPositions 2>&1)"
position() {
  echo "$positions" | grep "^SMOKE $1 " | cut -d' ' -f3-
}
read -r notes_x notes_y <<< "$(position notizen)"
read -r tasks_x tasks_y <<< "$(position aufgaben)"
read -r group_x group_y <<< "$(position gruppe)"
read -r new_x new_y <<< "$(position neu)"
read -r end_x end_y <<< "$(position beenden)"
[ -n "${notes_x:-}" ] && [ -n "${new_x:-}" ] && [ -n "${end_x:-}" ] || { echo "no positions"; echo "$positions"; exit 1; }

window_id() {
  xdotool search --name '^Pelk TaskLore$' 2>/dev/null | head -n 1
}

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

# Types into the window that has the focus (an input box or the editor).
type_text() {
  xdotool type --delay 20 "$1"
  sleep 0.2
}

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
click "$notes_x" "$notes_y"
click "$group_x" "$group_y"
sleep 0.3
type_text "$group"
xdotool key Return
sleep 0.3
click "$new_x" "$new_y"
sleep 0.3
type_text "$title"
xdotool key Return
sleep 0.5
type_text "$text"
click "$tasks_x" "$tasks_y"
finish 1

start 2
finish 2

TASKLORE_SMOKE_NOTE="$group|$title|$text" "$tests" --gtest_filter=SmokeChild.HasTheTypedGroupAndNote || exit 1
echo "tasklore notes smoke test passed"
