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
  xdotool search --onlyvisible --name '^Pelk TaskLore$' 2>/dev/null | head -n 1
}

# Waits up to 20 s for the input box named $1 to show and gives it the
# focus; keys typed before it shows would go to the main window and leave
# the box open, blocking everything after it.
input_box_shown() {
  box=""
  for _ in $(seq 1 400); do
    box="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)"
    [ -n "$box" ] && break
    sleep 0.05
  done
  [ -n "$box" ] || { echo "the input box \"$1\" did not show"; kill -KILL "$pid"; exit 1; }
  xdotool windowfocus --sync "$box" 2>/dev/null || true
}

# Waits up to 20 s for the input box named $1 to close.
input_box_closed() {
  for _ in $(seq 1 400); do
    [ -z "$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null)" ] && return
    sleep 0.05
  done
  echo "the input box \"$1\" did not close"
  kill -KILL "$pid"
  exit 1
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

# "Beenden", then up to 30 s for the end (it stores the note and packs).
finish() {
  click "$end_x" "$end_y"
  for _ in $(seq 1 600); do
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
input_box_shown "Neue Notizgruppe"
type_text "$group"
xdotool key Return
input_box_closed "Neue Notizgruppe"
click "$new_x" "$new_y"
input_box_shown "Titel"
type_text "$title"
xdotool key Return
input_box_closed "Titel"
# The new note's editor takes the focus once the box has closed.
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.2
type_text "$text"
click "$tasks_x" "$tasks_y"
finish 1

start 2
finish 2

TASKLORE_SMOKE_NOTE="$group|$title|$text" "$tests" --gtest_filter=SmokeChild.HasTheTypedGroupAndNote || exit 1
echo "tasklore notes smoke test passed"
