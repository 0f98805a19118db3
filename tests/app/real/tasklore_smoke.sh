#!/usr/bin/env bash
# Smoke test of the real tasklore program on the real engine: started in a
# temporary XDG data home (under the X server CTest gives it), closed with
# SIGTERM as at logout, started and closed again. Both runs must exit with
# 0, and the tables, "tasklore.ini" and the window placement ("Form1") must
# be there after the first run.
set -u
program="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data"
data="$XDG_DATA_HOME/pelk/pelk.tasklore"

run() {
  "$program" &
  local pid=$!
  # Start-up has ended when the window is on screen; the task table's file
  # is made before that. Then give the window a moment to come up.
  for _ in $(seq 1 150); do
    [ -f "$data/tasklore.qv1" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  sleep 2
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
