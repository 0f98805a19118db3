# Shell functions shared by the smoke tests of the tasklore program, which
# drive it with xdotool under the X server CTest gives them. Sourced by each
# test script; the calling script sets -u.

# The window placement every smoke test starts with.
placement='[Form1]\nLeft=20\nTop=20\nRight=1220\nBottom=820\nMaximized=0\n'

# How long, in seconds, a wait for a window, a closing or the program's end
# goes on before it fails: on a loaded machine (the test set runs many
# programs at once) a start or a dialog can take far longer than usual, and
# a wait ends as soon as what it waits for is there.
patience=120

# A temporary home, removed at the end (a program still running is killed
# first), with the XDG data home in it; sets home, data and pid.
smoke_home() {
  home="$(mktemp -d)"
  pid=""
  trap '[ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$home"' EXIT
  export XDG_DATA_HOME="$home/data"
  data="$XDG_DATA_HOME/pelk/pelk.tasklore"
}

# Writes the placement as the settings file $1 (its folder made).
write_placement() {
  mkdir -p "$(dirname "$1")"
  printf "$placement" > "$1"
}

# Prints $1, kills the program started last and ends the test.
fail() {
  echo "$1"
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
  exit 1
}

# Runs the command given in the arguments (a test program's child test that
# prints positions) on a copy of the XDG data home; sets positions.
read_positions() {
  cp -r "$home/data" "$home/layout"
  positions="$(XDG_DATA_HOME="$home/layout" "$@" 2>&1)"
}

# The position "x y" printed on the line "$1 $2 x y".
position() {
  echo "$positions" | grep "^$1 $2 " | cut -d' ' -f3,4
}

# The extended regular expression for a window titled $1: Qt on X11 may
# append the application's display name (" — Pelk.Tasklore").
title_pattern() {
  printf '^%s( — .*)?$' "$(printf '%s' "$1" | sed 's/[][\\.*^$+?(){}|]/\\&/g')"
}

# The id of the first mapped and visible window titled $1, waited for up to
# $2 seconds ($patience by default) while the program runs; empty when none
# shows.
wait_window() {
  local id=""
  local pattern
  pattern="$(title_pattern "$1")"
  local tries=$(( ${2:-$patience} * 20 ))
  for _ in $(seq 1 "$tries"); do
    id="$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1)"
    [ -n "$id" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$id"
}

# Whether no visible window titled $1 is left within $patience seconds.
window_gone() {
  local pattern
  pattern="$(title_pattern "$1")"
  for _ in $(seq 1 $(( patience * 20 ))); do
    [ -z "$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}

# Starts the program $1 and waits for its main window to show; sets pid and
# wid. $2 names the run in messages.
start() {
  "$1" &
  pid=$!
  wid="$(wait_window 'Pelk TaskLore')"
  [ -n "$wid" ] || fail "$2: no main window"
  sleep 0.5
}

# A click at $1, $2 in the main window.
click() {
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  sleep 0.3
}

# Clicks at $1, $2 in the main window until the command in the arguments
# after $3 succeeds, for up to four tries of 5 s each (a click that only
# activates the window is done again); fails with $3 when it never does.
click_until() {
  local x="$1" y="$2" message="$3"
  shift 3
  for _ in 1 2 3 4; do
    click "$x" "$y"
    for _ in $(seq 1 100); do
      "$@" && return 0
      sleep 0.05
    done
  done
  fail "$message"
}

# Whether a visible window titled $1 is there now; sets dialog to its id.
window_up() {
  dialog="$(xdotool search --onlyvisible --name "$(title_pattern "$1")" 2>/dev/null | head -n 1)"
  [ -n "$dialog" ]
}

# Gives the window $1 the focus and types the keys in the other arguments.
# The keys go to the focus and name no window: with a window named, xdotool
# ends on X's "bad window" when a key closes it before its release is sent,
# and the key stays down, repeated into whatever has the focus next.
press() {
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  shift
  xdotool key "$@"
}

# Waits up to $patience seconds for the program's end (it may store and pack
# its tables first), which must come with 0. $1 names the run in messages, $2 what
# should have ended it.
wait_end() {
  for _ in $(seq 1 $(( patience * 20 ))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && fail "$1: $2 did not end the program"
  wait "$pid"
  local rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "$1: tasklore exited with $rc"
}

# "Beenden" at end_x, end_y, and the program's end with 0. $1 names the run
# in messages.
finish() {
  click "$end_x" "$end_y"
  wait_end "$1" '"Beenden"'
}
