#!/usr/bin/env bash
# Smoke test of the real tasklore program on the real engine: started in a
# temporary XDG data home (under the X server CTest gives it) and closed with
# SIGTERM as at logout, then four times more, under LANG=de_DE.UTF-8. Every
# run must exit with 0, and the tables, "tasklore.ini" and the window
# placement ("Form1") must be there after the first run. The layout the
# first run starts with (a placement, the task list's height, a widened
# column) comes back exactly after every run: the window's placement, the
# splitter positions and the column widths the five runs store are the
# same, and they are the ones the first run was given.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
smoke_home
export LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8
mkdir -p "$data"
printf "$placement"'[Splitter]\nPosition=367\n[Todolist1]\nPosition=367\n[Spalten]\n1=250\n' > "$data/tasklore.ini"

# Start-up has ended when the main window is on screen (SIGTERM closes it
# through the normal close path from then on).
window_shown() {
  xwininfo -root -tree 2>/dev/null | grep -q '"Pelk TaskLore'
}

run() {
  "$program" &
  local pid=$!
  for _ in $(seq 1 2400); do
    window_shown && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  window_shown || { echo "run $1: no main window"; kill -KILL "$pid" 2>/dev/null; exit 1; }
  # As at a logout after some work, the window has the focus (its
  # activation applies the stored column widths). A window closed before
  # that keeps the stored widths as they are.
  for _ in $(seq 1 400); do
    xdotool getwindowfocus getwindowname 2>/dev/null | grep -q '^Pelk TaskLore' && break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "run $1: tasklore exited with $rc"
    exit 1
  fi
}

has_table() {
  ls "$data" | grep -qix "$1.qv1" || { echo "no table file $1.qv1 in $data"; ls -la "$data"; exit 1; }
}

# The layout values of the settings file, one "[section] key=value" line
# each, sorted.
layout() {
  awk 'NF == 0 { next }
       /^\[/ { section = $0; next }
       section ~ /^\[(Form1|Splitter|Splitter2|Todolist1|Spalten)\]$/ ||
       (section == "[Notizen]" && $0 ~ /^(Memo_links|Grid_breite)=/) { print section " " $0 }' \
    "$data/tasklore.ini" | sort
}

run 1
for table in tasklore Notizen Gruppe Adressen; do
  has_table "$table"
done
[ -f "$data/tasklore.ini" ] || { echo "no tasklore.ini"; exit 1; }
grep -q '^\[Form1\]' "$data/tasklore.ini" || { echo "no window placement"; cat "$data/tasklore.ini"; exit 1; }
grep -qi '^Left=' "$data/tasklore.ini" || { echo "no Left= in Form1"; exit 1; }
first="$(layout)"
echo "the layout after run 1:"
echo "$first"
for expected in "[Form1] Left=20" "[Form1] Top=20" "[Form1] Right=1220" "[Form1] Bottom=820" \
                "[Splitter] Position=367" "[Todolist1] Position=367" "[Spalten] 1=250"; do
  echo "$first" | grep -qxF "$expected" || { echo "run 1 did not keep $expected"; exit 1; }
done
for n in 2 3 4 5; do
  run "$n"
  now="$(layout)"
  if [ "$now" != "$first" ]; then
    echo "run $n changed the layout:"
    diff <(echo "$first") <(echo "$now")
    exit 1
  fi
done
echo "tasklore smoke test passed"
