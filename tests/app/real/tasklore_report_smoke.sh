#!/usr/bin/env bash
# Smoke test of the report road through the real tasklore program, driven by
# xdotool under the X server CTest gives it: the ribbon's "Report" opens the
# report menu, its first entry ("Aufgabenliste - Vorschau / Drucker") the
# print preview "Druckvorschau []" over the report project beside the
# program; Escape closes the preview and "Beenden" the program, which must
# end with 0.
# Arguments: the tasklore program, the real-engine test program (its
# SmokeChild test prints the button positions).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
tests="$2"
smoke_home
write_placement "$data/tasklore.ini"
[ -f "$(dirname "$program")/tasklore.rav" ] || { echo "no tasklore.rav beside the program"; exit 1; }

read_positions env TASKLORE_SMOKE_LAYOUT=1 "$tests" --gtest_filter=SmokeChild.PrintsTheButtonPositions
read -r report_x report_y <<< "$(position SMOKE report)"
read -r end_x end_y <<< "$(position SMOKE beenden)"
[ -n "${report_x:-}" ] && [ -n "${end_x:-}" ] || { echo "no button positions"; echo "$positions"; exit 1; }

start "$program" "report"
xdotool windowfocus --sync "$wid" 2>/dev/null || true
click "$report_x" "$report_y"
sleep 0.2
# The menu has the keyboard: the first entry, then Return.
xdotool key Down Return
preview="$(wait_window 'Druckvorschau []')"
[ -n "$preview" ] || fail "the preview did not open"
press "$preview" Escape
window_gone 'Druckvorschau []' || fail "the preview did not close"
sleep 0.3
finish "report"
echo "tasklore report smoke test passed"
