#!/usr/bin/env bash
# Smoke test of the road of a new task through the real tasklore program on
# the real engine, driven by xdotool under the X server CTest gives it: the
# window is placed by a prepared "Form1" section; "Neue Aufgabe" is clicked,
# the subject typed in place (F2), the program closed with "Beenden" and
# started again (and closed again); then the task must be listed with its
# subject, created today and due today + 1 ("DaysUDue" by default). The
# window shows the program's icon.
# Arguments: the tasklore program, the real-engine test program (its
# SmokeChild tests print the button positions and check the list).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
tests="$2"
smoke_home
write_placement "$data/tasklore.ini"
subject="Zaun streichen"

# The button positions, from the same window built by the test program on
# a copy of the settings.
read_positions env TASKLORE_SMOKE_LAYOUT=1 "$tests" --gtest_filter=SmokeChild.PrintsTheButtonPositions
read -r neu_x neu_y <<< "$(position SMOKE neu)"
read -r end_x end_y <<< "$(position SMOKE beenden)"
[ -n "${neu_x:-}" ] && [ -n "${end_x:-}" ] || { echo "no button positions"; echo "$positions"; exit 1; }

start "$program" "run 1"
# The window carries the program's own icon.
xprop -id "$wid" _NET_WM_ICON 2>/dev/null | grep -q 'Icon (' || fail "run 1: the main window has no icon"
xdotool windowfocus --sync "$wid" 2>/dev/null || true
click "$neu_x" "$neu_y"
xdotool key --window "$wid" F2
sleep 0.3
xdotool type --window "$wid" --delay 20 "$subject"
xdotool key --window "$wid" Return
sleep 0.3
xdotool key --window "$wid" Escape
sleep 0.3
finish "run 1"

start "$program" "run 2"
finish "run 2"

TASKLORE_SMOKE_SUBJECT="$subject" "$tests" --gtest_filter=SmokeChild.ListsTheTypedTask || exit 1
echo "tasklore task smoke test passed"
