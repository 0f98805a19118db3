#!/usr/bin/env bash
# Smoke test of the real tasklore program on a read-only data folder, under
# the X server CTest gives it and LANG=de_DE.UTF-8: a first run makes the
# tables and the settings; the second runs in a mount namespace of its own
# in which the data folder is mounted read-only (as root). The settings
# file cannot be written: its message shows once, and after OK the window
# stays up without it coming back, also when the window gets the focus
# again; SIGTERM then ends the program with 0 (no exception escapes the
# close). Without root or mount namespaces it reports itself skipped (77).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
smoke_home
export LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8
write_placement "$data/tasklore.ini"

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: a read-only bind mount needs root and mount namespaces"
  exit 77
fi

start "$program" "first run"
kill -TERM "$pid"
wait_end "first run" SIGTERM
[ -f "$data/tasklore.ini" ] || fail "no tasklore.ini after the first run"
before="$(cat "$data/tasklore.ini")"

unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"' sh "$data" "$program" \
  > "$home/readonly.log" 2>&1 &
pid=$!
wid="$(wait_window 'Pelk TaskLore' 60)"
[ -n "$wid" ] || { cat "$home/readonly.log"; fail "no main window on the read-only folder"; }
# A click gives the window the focus (its activation reads and saves the
# view options); the message about the settings file, which carries the
# application's title, shows.
focus_main() {
  timeout 10 xdotool windowfocus --sync "$wid" 2>/dev/null || true
  xdotool mousemove --window "$wid" 600 780 click 1
}
focus_main
box="$(wait_window 'Pelk.Tasklore' 60)"
[ -n "$box" ] || { cat "$home/readonly.log"; fail "no message about the settings file"; }
# (A focus wait of its own: the window may be gone when the program aborts.)
timeout 10 xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key Return
window_gone 'Pelk.Tasklore' || fail "the message came back after OK"
# The window gets the focus again: the message does not come back.
focus_main
sleep 1
[ -z "$(xdotool search --onlyvisible --name "$(title_pattern 'Pelk.Tasklore')" 2>/dev/null)" ] \
  || fail "the message came back when the window got the focus"
kill -TERM "$pid"
wait_end "read-only run" SIGTERM
grep -q "EFCreateError\|terminate called" "$home/readonly.log" && { cat "$home/readonly.log"; fail "an exception escaped"; }
[ "$(cat "$data/tasklore.ini")" = "$before" ] || fail "the read-only settings file changed"
echo "tasklore read-only smoke test passed"
