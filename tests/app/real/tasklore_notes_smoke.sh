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
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
tests="$2"
smoke_home
write_placement "$data/tasklore.ini"
group="Reisen"
title="Urlaub"
text="Koffer packen"

read_positions env TASKLORE_SMOKE_NOTES_LAYOUT=1 "$tests" --gtest_filter=SmokeChild.PrintsTheNotesPositions
read -r notes_x notes_y <<< "$(position SMOKE notizen)"
read -r tasks_x tasks_y <<< "$(position SMOKE aufgaben)"
read -r group_x group_y <<< "$(position SMOKE gruppe)"
read -r new_x new_y <<< "$(position SMOKE neu)"
read -r end_x end_y <<< "$(position SMOKE beenden)"
[ -n "${notes_x:-}" ] && [ -n "${new_x:-}" ] && [ -n "${end_x:-}" ] || { echo "no positions"; echo "$positions"; exit 1; }

# Waits up to $patience seconds for the input box named $1 to show and gives
# it the focus; keys typed before it shows would go to the main window and leave
# the box open, blocking everything after it.
input_box_shown() {
  box="$(wait_window "$1")"
  [ -n "$box" ] || fail "the input box \"$1\" did not show"
  xdotool windowfocus --sync "$box" 2>/dev/null || true
}

# Waits up to $patience seconds for the input box named $1 to close.
input_box_closed() {
  window_gone "$1" || fail "the input box \"$1\" did not close"
}

# Types into the window that has the focus (an input box or the editor).
type_text() {
  xdotool type --delay 20 "$1"
  sleep 0.2
}

start "$program" "run 1"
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
finish "run 1"

start "$program" "run 2"
finish "run 2"

TASKLORE_SMOKE_NOTE="$group|$title|$text" "$tests" --gtest_filter=SmokeChild.HasTheTypedGroupAndNote || exit 1
echo "tasklore notes smoke test passed"
