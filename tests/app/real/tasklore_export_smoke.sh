#!/usr/bin/env bash
# Smoke test of the export through the real tasklore program on the real
# engine, driven by xdotool under the X server CTest gives it: a task is
# written into a new data folder, the program started, the ribbon's
# "Export" clicked, the export dialog confirmed with its first format (CSV),
# a file name typed into the save dialog (titled in German, "Speichern
# unter"); then the CSV file must hold the task's line, and the program must
# end cleanly on SIGTERM.
# Arguments: the tasklore program, the real-engine test program (its
# ExchangeSmokeChild tests print the button's position and write the task).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
tests="$2"
smoke_home
write_placement "$data/tasklore.ini"
mkdir -p "$home/out"

# The button's position, from the same window built by the test program on
# a copy of the settings; then the task, and the placement again (the
# child's window wrote its own).
read_positions env TASKLORE_EXPORT_SMOKE=layout "$tests" --gtest_filter=ExchangeSmokeChild.PrintsTheExportButton
read -r x y <<< "$(position SMOKE export)"
[ -n "${x:-}" ] || { echo "no button position"; echo "$positions"; exit 1; }
TASKLORE_EXPORT_SMOKE=task "$tests" --gtest_filter=ExchangeSmokeChild.WritesATask > "$home/task.log" 2>&1 \
  || { echo "the task was not written"; cat "$home/task.log"; exit 1; }
write_placement "$data/tasklore.ini"

start "$program" "export"
click "$x" "$y"
export_dialog="$(wait_window 'Aufgabenliste exportieren')"
[ -n "$export_dialog" ] || fail "no export dialog"
sleep 0.3
press "$export_dialog" Return
# Qt's save dialog speaks German with the rest of the program.
file_dialog="$(wait_window 'Speichern unter')"
[ -n "$file_dialog" ] || fail "no save dialog"
# Keys typed before the dialog's name field has the focus are lost: a try
# that writes no file within 10 s while the dialog is still up is done
# again, the field's text selected and typed over.
for _ in $(seq 1 $(( patience / 10 ))); do
  xdotool windowfocus --sync "$file_dialog" 2>/dev/null || true
  xdotool key ctrl+a
  xdotool type --delay 20 "$home/out/aufgaben"
  xdotool key Return
  for _ in $(seq 1 200); do
    [ -s "$home/out/aufgaben.csv" ] && break 2
    sleep 0.05
  done
  window_up 'Speichern unter' || break
done
for _ in $(seq 1 $(( patience * 20 ))); do
  [ -s "$home/out/aufgaben.csv" ] && break
  sleep 0.05
done
[ -s "$home/out/aufgaben.csv" ] || { echo "no CSV file written"; ls -la "$home/out"; exit 1; }
grep -q '^"Zaun streichen",' "$home/out/aufgaben.csv" \
  || { echo "the CSV file does not hold the task"; cat "$home/out/aufgaben.csv"; exit 1; }

kill -TERM "$pid"
wait_end "export" "SIGTERM"
echo "tasklore export smoke test passed"
