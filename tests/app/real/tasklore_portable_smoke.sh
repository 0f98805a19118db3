#!/usr/bin/env bash
# Smoke test of the portable copy, driven by xdotool under the X server CTest
# gives it. The real tasklore program is put into a program folder; its
# USB setup (run by a child test of the real-engine test program on the same
# code) copies it with its data onto a folder standing in for a stick. Then:
#   - the program in the program folder (not portable: its data live in the
#     XDG data home) shows "USB Setup zusammenstellen" on its "Info" page: a
#     click there opens the dialog (this proves the click position);
#   - the copy, started from the stick with an empty XDG data home, runs
#     portable: the same click opens nothing, it reads and writes the
#     settings file in "Data" beside it, and leaves the XDG data home alone.
# Arguments: the tasklore program, the real-engine test program.
set -u
program="$1"
tests="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
folder="$home/programm"
stick="$home/stick"
mkdir -p "$folder" "$stick"
cp "$program" "$folder/tasklore"
cp "$(dirname "$program")/tasklore.rav" "$folder/tasklore.rav"
export XDG_DATA_HOME="$home/data"
data="$XDG_DATA_HOME/pelk/pelk.tasklore"
mkdir -p "$data"
placement='[Form1]\nLeft=20\nTop=20\nRight=1220\nBottom=820\nMaximized=0\n'
printf "$placement" > "$data/tasklore.ini"

# The positions, from the same window built by the test program on a copy of
# the settings.
cp -r "$home/data" "$home/layout"
positions="$(XDG_DATA_HOME="$home/layout" TASKLORE_PORTABLE_LAYOUT=1 "$tests" \
             --gtest_filter=PortableChild.PrintsTheInfoPagePositions 2>&1)"
position() {
  echo "$positions" | grep "^PORTABLE $1 " | cut -d' ' -f3,4
}
read -r tasks_x tasks_y <<< "$(position aufgaben)"
read -r info_x info_y <<< "$(position info)"
read -r usb_x usb_y <<< "$(position usb)"
read -r end_x end_y <<< "$(position beenden)"
read -r about_x about_y <<< "$(position about)"
[ -n "${tasks_x:-}" ] && [ -n "${info_x:-}" ] && [ -n "${usb_x:-}" ] && [ -n "${end_x:-}" ] && [ -n "${about_x:-}" ] ||
  { echo "no positions"; echo "$positions"; exit 1; }

# The copy onto the stick.
TASKLORE_PORTABLE_PROGRAM="$folder" TASKLORE_PORTABLE_STICK="$stick" "$tests" \
  --gtest_filter=PortableChild.CopiesTheProgramOntoAStick || { echo "the USB setup failed"; exit 1; }
target="$stick/pelk.tasklore"
[ -x "$target/tasklore" ] || { echo "no program on the stick"; exit 1; }
[ -f "$target/Data/tasklore.qv1" ] || { echo "no task table on the stick"; exit 1; }
# The copy starts with the same placement, and nothing else in its settings.
printf "$placement" > "$target/Data/tasklore.ini"

# Starts a program and waits for its window; sets pid and wid.
start() {
  "$1" &
  pid=$!
  wid=""
  for _ in $(seq 1 300); do
    wid="$(xdotool search --name '^Pelk TaskLore$' 2>/dev/null | head -n 1)"
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$wid" ] || { echo "$1: no main window"; kill -KILL "$pid" 2>/dev/null; exit 1; }
  sleep 0.5
}

click() {
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  sleep 0.3
}

# Whether a window named $1 shows within two seconds; sets dialog.
shown() {
  dialog=""
  for _ in $(seq 1 40); do
    dialog="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)"
    [ -n "$dialog" ] && return 0
    sleep 0.05
  done
  return 1
}

# Closes the dialog with Escape and checks that it went. The dialog is gone
# before the key's release reaches it (X reports a bad window for that).
close_dialog() {
  xdotool key --window "$dialog" Escape 2>/dev/null
  for _ in $(seq 1 40); do
    [ -z "$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null)" ] && { sleep 0.2; return; }
    sleep 0.05
  done
  echo "the dialog \"$1\" did not close"
  kill -KILL "$pid"
  exit 1
}

# Back to the first page, "Beenden", and the program's end with 0.
finish() {
  click "$tasks_x" "$tasks_y"
  click "$end_x" "$end_y"
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$1: \"Beenden\" did not end the program"
    kill -KILL "$pid"
    exit 1
  fi
  wait "$pid"
  local rc=$?
  [ "$rc" -eq 0 ] || { echo "$1: tasklore exited with $rc"; exit 1; }
}

# The installed program: the button is there and opens the dialog.
start "$folder/tasklore"
click "$info_x" "$info_y"
click "$usb_x" "$usb_y"
shown "USB Setup zusammenstellen" ||
  { echo "installed program: the USB button opened no dialog"; kill -KILL "$pid"; exit 1; }
close_dialog "USB Setup zusammenstellen"
finish "installed program"

# The copy on the stick: portable.
export XDG_DATA_HOME="$home/empty"
mkdir -p "$XDG_DATA_HOME"
start "$target/tasklore"
click "$info_x" "$info_y"
click "$usb_x" "$usb_y"
if shown "USB Setup zusammenstellen"; then
  echo "portable copy: the USB button is shown"
  kill -KILL "$pid"
  exit 1
fi
# The "Info" page was up: its "Über..." answers.
click "$about_x" "$about_y"
shown "Über...." || { echo "portable copy: the \"Info\" page was not shown"; kill -KILL "$pid"; exit 1; }
close_dialog "Über...."
finish "portable copy"
[ -z "$(ls -A "$XDG_DATA_HOME")" ] || { echo "portable copy wrote into the XDG data home:"; ls -R "$XDG_DATA_HOME"; exit 1; }
# At its end the program writes the column widths into its settings file.
grep -q '^\[Spalten\]' "$target/Data/tasklore.ini" ||
  { echo "portable copy did not use Data/tasklore.ini:"; cat "$target/Data/tasklore.ini"; exit 1; }
echo "tasklore portable smoke test passed"
