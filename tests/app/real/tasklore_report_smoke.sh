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
program="$1"
tests="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data"
data="$XDG_DATA_HOME/pelk/pelk.tasklore"
mkdir -p "$data"
printf '[Form1]\nLeft=20\nTop=20\nRight=1220\nBottom=820\nMaximized=0\n' > "$data/tasklore.ini"
[ -f "$(dirname "$program")/tasklore.rav" ] || { echo "no tasklore.rav beside the program"; exit 1; }

cp -r "$home/data" "$home/layout"
positions="$(XDG_DATA_HOME="$home/layout" TASKLORE_SMOKE_LAYOUT=1 "$tests" --gtest_filter=SmokeChild.PrintsTheButtonPositions 2>&1)"
read -r _ _ report_x report_y <<< "$(echo "$positions" | grep '^SMOKE report ')"
read -r _ _ end_x end_y <<< "$(echo "$positions" | grep '^SMOKE beenden ')"
[ -n "${report_x:-}" ] && [ -n "${end_x:-}" ] || { echo "no button positions"; echo "$positions"; exit 1; }

# Waits for a window named $1 (an extended regular expression); prints its id.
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
[ -n "$wid" ] || { echo "no main window"; kill -KILL "$pid" 2>/dev/null; exit 1; }
sleep 0.5
xdotool windowfocus --sync "$wid" 2>/dev/null || true
xdotool mousemove --window "$wid" "$report_x" "$report_y" click 1
sleep 0.5
# The menu has the keyboard: the first entry, then Return.
xdotool key Down Return
preview="$(wait_window '^Druckvorschau \[\]$')"
if [ -z "$preview" ]; then
  echo "the preview did not open"
  kill -KILL "$pid" 2>/dev/null
  exit 1
fi
xdotool windowfocus --sync "$preview" 2>/dev/null || true
xdotool key --window "$preview" Escape
for _ in $(seq 1 100); do
  [ -z "$(xdotool search --name '^Druckvorschau \[\]$' 2>/dev/null)" ] && break
  sleep 0.05
done
[ -z "$(xdotool search --name '^Druckvorschau \[\]$' 2>/dev/null)" ] || { echo "the preview did not close"; kill -KILL "$pid"; exit 1; }
sleep 0.3
xdotool mousemove --window "$wid" "$end_x" "$end_y" click 1
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  echo "\"Beenden\" did not end the program"
  kill -KILL "$pid"
  exit 1
fi
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || { echo "tasklore exited with $rc"; exit 1; }
echo "tasklore report smoke test passed"
