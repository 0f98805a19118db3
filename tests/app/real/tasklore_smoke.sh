#!/usr/bin/env bash
# Smoke test of the real tasklore program on the real engine: started in a
# temporary XDG data home (under the X server CTest gives it), closed with
# SIGTERM as at logout, started and closed again. Both runs must exit with
# 0, and the tables, "tasklore.ini" and the window placement ("Form1") must
# be there after the first run.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
smoke_home

# Start-up has ended when the main window is on screen (SIGTERM closes it
# through the normal close path from then on).
window_shown() {
  xwininfo -root -tree 2>/dev/null | grep -q '"Pelk TaskLore'
}

run() {
  "$program" &
  local pid=$!
  for _ in $(seq 1 300); do
    window_shown && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  window_shown || { echo "run $1: no main window"; kill -KILL "$pid" 2>/dev/null; exit 1; }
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

run 1
for table in tasklore Notizen Gruppe Adressen; do
  has_table "$table"
done
[ -f "$data/tasklore.ini" ] || { echo "no tasklore.ini"; exit 1; }
grep -q '^\[Form1\]' "$data/tasklore.ini" || { echo "no window placement"; cat "$data/tasklore.ini"; exit 1; }
grep -qi '^Left=' "$data/tasklore.ini" || { echo "no Left= in Form1"; exit 1; }
run 2
echo "tasklore smoke test passed"
