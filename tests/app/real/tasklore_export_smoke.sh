#!/usr/bin/env bash
# Smoke test of the export through the real tasklore program on the real
# engine, driven by xdotool under the X server CTest gives it: a task is
# written into a new data folder, the program started, the ribbon's
# "Export" clicked, the export dialog confirmed with its first format (CSV),
# a file name typed into the save dialog; then the CSV file must hold the
# task's line, and the program must end cleanly on SIGTERM.
# Arguments: the tasklore program, the real-engine test program (its
# ExchangeSmokeChild tests print the button's position and write the task).
set -u
program="$1"
tests="$2"
home="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data"
data="$XDG_DATA_HOME/pelk/pelk.tasklore"
mkdir -p "$data" "$home/out"
placement='[Form1]\nLeft=20\nTop=20\nRight=1220\nBottom=820\nMaximized=0\n'
printf "$placement" > "$data/tasklore.ini"

# The button's position, from the same window built by the test program on
# a copy of the settings; then the task, and the placement again (the
# child's window wrote its own).
cp -r "$home/data" "$home/layout"
positions="$(XDG_DATA_HOME="$home/layout" TASKLORE_EXPORT_SMOKE=layout "$tests" --gtest_filter=ExchangeSmokeChild.PrintsTheExportButton 2>&1)"
read -r _ _ x y <<< "$(echo "$positions" | grep '^SMOKE export ')"
[ -n "${x:-}" ] || { echo "no button position"; echo "$positions"; exit 1; }
TASKLORE_EXPORT_SMOKE=task "$tests" --gtest_filter=ExchangeSmokeChild.WritesATask > "$home/task.log" 2>&1 \
  || { echo "the task was not written"; cat "$home/task.log"; exit 1; }
printf "$placement" > "$data/tasklore.ini"

# The first window whose name matches $1, waited for up to 10 s.
wait_window() {
  local id=""
  for _ in $(seq 1 200); do
    id="$(xdotool search --name "$1" 2>/dev/null | head -n 1)"
    [ -n "$id" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$id"
}

"$program" &
pid=$!
wid="$(wait_window '^Pelk TaskLore$')"
[ -n "$wid" ] || { echo "no main window"; exit 1; }
sleep 0.5
xdotool mousemove --window "$wid" "$x" "$y" click 1
export_dialog="$(wait_window '^Aufgabenliste exportieren$')"
[ -n "$export_dialog" ] || { echo "no export dialog"; exit 1; }
sleep 0.3
xdotool key --window "$export_dialog" Return
file_dialog="$(wait_window '^Save As$')"
[ -n "$file_dialog" ] || { echo "no save dialog"; exit 1; }
sleep 0.5
xdotool type --window "$file_dialog" --delay 20 "$home/out/aufgaben"
xdotool key --window "$file_dialog" Return
for _ in $(seq 1 100); do
  [ -s "$home/out/aufgaben.csv" ] && break
  sleep 0.05
done
[ -s "$home/out/aufgaben.csv" ] || { echo "no CSV file written"; ls -la "$home/out"; exit 1; }
grep -q '^"Zaun streichen",' "$home/out/aufgaben.csv" \
  || { echo "the CSV file does not hold the task"; cat "$home/out/aufgaben.csv"; exit 1; }

kill -TERM "$pid"
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || { echo "tasklore exited with $rc"; exit 1; }
echo "tasklore export smoke test passed"
